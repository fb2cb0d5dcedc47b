// Process entry: only the argument count matters (it picks the instance role).
#include "engine/process.hpp"

int main(int argc, char**) { engine::run_process(argc, console::Limits{}); }
