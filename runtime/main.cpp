#include "PanelRuntime.h"

// The panel process. Its settings are fixed when it is built; the one option
// is for page developers (--page FILE).
int main(int argc, char** argv) { return quillora::runtime::runExtensionMain(argc, argv); }
