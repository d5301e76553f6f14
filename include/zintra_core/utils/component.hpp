#pragma once
// The anchor of a component library (zintra_ridizirad::xai, ::image, ::media, ...): what a
// component puts in place when it is linked (a provider class in a builder's table, a backend
// behind a narrow interface of the light core) runs at the static initialisation of the unit that
// defines the anchor. The component's CMake target and pkg-config file ask the linker for the
// anchor's symbol (`--undefined=zintra_ridizirad_<name>_component`), which brings that unit out
// of a static library too, where a member nobody references would be dropped.
//
//   ZINTRA_COMPONENT_ANCHOR(image) {
//     install_image_backend({...});
//   }
//
// Write it once per component, at namespace scope outside any namespace.
#define ZINTRA_COMPONENT_ANCHOR(name)                                            \
  static void zintra_component_install_##name();                                 \
  extern "C" {                                                                   \
  extern const int zintra_ridizirad_##name##_component;                          \
  }                                                                              \
  const int zintra_ridizirad_##name##_component = (zintra_component_install_##name(), 1); \
  static void zintra_component_install_##name()
