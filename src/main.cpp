#include "recorder_main.hpp"

int main(int argc, char** argv) { return tarvex::process_main(argc, argv); }
