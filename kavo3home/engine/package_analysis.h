// Package analysis, the engine's side: the record name of a raw file by the ANSI code page. The
// package formats are format/package.h; the analysis steps (StepAnalyzeFiles and the three
// Analyze* routines) are CDownloadEngine members in package_analysis.cpp.
#pragma once

#include <string>

namespace kavo::package {

// A raw file's name (without directory) as the 8-bit record name, by the ANSI code page. False
// when it needs more than 31 bytes, or does not convert at all.
bool RecordNameFromWide(const wchar_t* wide, std::string* name);

} // namespace kavo::package
