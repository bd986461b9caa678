#include "PanelRuntime.h"

// The panel process. It takes no options: the panel's settings are fixed when it is built.
int main() { return quillora::runtime::runExtensionMain(); }
