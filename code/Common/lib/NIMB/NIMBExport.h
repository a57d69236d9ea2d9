// Symbol visibility for the debug-output layer, which is linked into the
// Ombrel shared library and exported from it.
#ifndef NIMB_NIMBEXPORT_H
#define NIMB_NIMBEXPORT_H

#if defined(OMBREL_STATIC_DEFINE)
#define NIMB_EXPORT
#elif defined(_WIN32)
#if defined(OMBREL_BUILDING_LIBRARY)
#define NIMB_EXPORT __declspec(dllexport)
#else
#define NIMB_EXPORT __declspec(dllimport)
#endif
#else
#define NIMB_EXPORT __attribute__((visibility("default")))
#endif

#endif  // NIMB_NIMBEXPORT_H
