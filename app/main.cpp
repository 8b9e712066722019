/*
 * Entry point: returns whatever korvel::run returns as the process exit status.
 */
#include "lib/run.hpp"

int main() { return korvel::run(); }
