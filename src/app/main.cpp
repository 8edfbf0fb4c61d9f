/*
 * Hands the process to run(), which ends it without returning here.
 */
#include "app/run.hpp"

int main() { qorvi::app::run(); }
