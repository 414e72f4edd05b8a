// refsdig: lists and recovers ReFS files from disks and images, through the
// library's two searches.
#include "host/cli/program.h"

int main(int argc, char** argv) { return refsdig::host::RunRefsdig(argc, argv); }
