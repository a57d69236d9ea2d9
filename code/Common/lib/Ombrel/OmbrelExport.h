// Symbol visibility for the Ombrel shared library. Only what carries
// OMBREL_EXPORT is exported; everything else is hidden.
#ifndef OMBREL_OMBRELEXPORT_H
#define OMBREL_OMBRELEXPORT_H

#if defined(OMBREL_STATIC_DEFINE)
#define OMBREL_EXPORT
#elif defined(_WIN32)
#if defined(OMBREL_BUILDING_LIBRARY)
#define OMBREL_EXPORT __declspec(dllexport)
#else
#define OMBREL_EXPORT __declspec(dllimport)
#endif
#else
#define OMBREL_EXPORT __attribute__((visibility("default")))
#endif

#endif  // OMBREL_OMBRELEXPORT_H
