/*
 * Runs the test host; a bad command line exits with 2, otherwise run() decides.
 */
#include "testhost.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    std::string error;
    auto options = qorvi::testhost::parse_options({argv + 1, argv + argc}, error);
    if (!options) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    return qorvi::testhost::run(*options);
}
