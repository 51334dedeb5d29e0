// Holds the benchmarks' shared precompiled header; defines nothing.
