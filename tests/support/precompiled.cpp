// The unit the test executables' precompiled headers are built with.
