// The floor for the program's start-up: a C++ "hello world" built with the same compiler, flags
// and link options, run side by side with `nimbrel-cli --version`.
#include <iostream>

int main() { std::cout << "hello, world\n"; }
