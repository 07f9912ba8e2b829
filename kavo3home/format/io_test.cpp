// Tests of the byte sources: the same reads, seeks and positions from memory and from a stream,
// the end of the data included (a reader that ran into the end must still seek and read).
#include "format/io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using kavo::io::CMemorySource;
using kavo::io::CStreamSource;
using kavo::io::IByteSource;

const std::string kData = "0123456789";

// A file holding kData, removed at the end.
struct DataFile {
    DataFile() {
        char name[] = "/tmp/kavo-io-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path = name;
            std::ofstream(path, std::ios::binary) << kData;
        }
    }
    ~DataFile() {
        if (!path.empty())
            std::remove(path.c_str());
    }
    std::string path;
};

// One source of either kind over kData: memory, and a file stream as the tools open them.
struct Sources {
    DataFile file;
    std::ifstream stream{file.path, std::ios::binary};
    CMemorySource memory{kData.data(), kData.size()};
    CStreamSource streamSource{stream};
};

class ByteSource : public ::testing::TestWithParam<bool> {
protected:
    IByteSource& Source() {
        if (GetParam())
            return sources_.streamSource;
        return sources_.memory;
    }
    std::string Read(uint32_t count) {
        std::string out(count, '\0');
        out.resize(Source().Read(out.data(), count));
        return out;
    }

    Sources sources_;
};

TEST_P(ByteSource, ReadsSeeksAndKeepsItsPosition) {
    ASSERT_TRUE(sources_.stream.is_open());
    EXPECT_EQ(Source().Position(), 0u);
    EXPECT_EQ(Read(4), "0123");
    EXPECT_EQ(Source().Position(), 4u);
    // A read over the end gives what is there and leaves the source usable.
    EXPECT_EQ(Read(20), "456789");
    EXPECT_EQ(Source().Position(), 10u);
    EXPECT_EQ(Read(1), "");
    EXPECT_EQ(Source().Seek(2), 2u);
    EXPECT_EQ(Source().Position(), 2u);
    EXPECT_EQ(Read(3), "234");
    // A seek past the end is allowed; reads there give nothing.
    EXPECT_EQ(Source().Seek(50), 50u);
    EXPECT_EQ(Read(5), "");
    EXPECT_EQ(Source().Seek(9), 9u);
    EXPECT_EQ(Read(5), "9");
    EXPECT_EQ(Source().Seek(IByteSource::kSeekFailed), IByteSource::kSeekFailed);
}

INSTANTIATE_TEST_SUITE_P(MemoryAndStream, ByteSource, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "stream" : "memory"; });

TEST(StreamSource, LengthKeepsThePosition) {
    std::istringstream in(kData, std::ios::in | std::ios::binary);
    CStreamSource source(in);
    char c = 0;
    source.Seek(3);
    EXPECT_EQ(source.Length(), kData.size());
    EXPECT_EQ(source.Position(), 3u);
    EXPECT_EQ(source.Read(&c, 1), 1u);
    EXPECT_EQ(c, '3');
}

} // namespace
