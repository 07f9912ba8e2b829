// The shared library's own translation unit. Everything of Kavo3Home comes from kavo3home_core;
// which names leave the library is decided by Kavo3Home.def (Windows) and kavo3home.map (Linux).
