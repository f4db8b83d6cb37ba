// Prints the port library's figures. Usage: inpout_bench [LIBRARY]
#include <cstdio>

#include "inpout_figures.h"

int main(int argc, char** argv) {
  inpout_bench::Options options;
  options.library_path = argc > 1 ? argv[1] : INPOUT_LIBRARY;
  inpout_bench::PrintFigures(inpout_bench::RunInpoutFigures(options), stdout);
}
