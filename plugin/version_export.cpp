// The version export: the numbers this DLL was built with, which the build
// checks against the project's version.
//
// Threads: any; it reads nothing but constants.
#include "veskplugin.h"

extern "C" void veskpluginGetVersion(VeskPluginVersion* version) {
  if (version == nullptr) return;
  *version = {VESKPLUGIN_VERSION_MAJOR, VESKPLUGIN_VERSION_MINOR, VESKPLUGIN_VERSION_PATCH,
              VESKPLUGIN_ABI_VERSION};
}
