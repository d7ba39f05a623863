/* Configuration of CPython 3.12 for Windows x64, as an extension module that
 * links against python312.dll sees it. Used only by scripts/windows-cross-build,
 * which copies the local interpreter's (POSIX-configured) headers and puts this
 * file in place of their pyconfig.h.
 *
 * Only what the public headers read is defined here. Whatever is left out
 * selects their portable or Windows branch; in particular HAVE_PTHREAD_H,
 * HAVE_UNISTD_H, HAVE_FORK and the HAVE_SYS_* headers stay undefined, so no
 * POSIX-only header or declaration enters a Windows build.
 */
#ifndef QUILLON_WIN_PYCONFIG_H
#define QUILLON_WIN_PYCONFIG_H

#if !defined(_WIN64)
#error "this configuration describes 64-bit Windows only"
#endif

/* The platform: a 64-bit Windows build with native Windows threads. */
#define MS_WINDOWS 1
#define MS_WIN32 1
#define MS_WIN64 1
#define NT_THREADS 1

/* The interpreter lives in python312.dll: the headers then declare its API
 * __declspec(dllimport) and PyMODINIT_FUNC __declspec(dllexport). */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL 1

/* Release interpreter built the way the python.org installer ships it. */
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1
#define PYLONG_BITS_IN_DIGIT 30

/* LLP64: long stays 32 bits while pointers and size_t are 64. Py_ssize_t is
 * then derived by pyport.h from intptr_t (a 64-bit integer). */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF__BOOL 1
/* wchar_t is a UTF-16 code unit on Windows. */
#define SIZEOF_WCHAR_T 2
/* The interpreter was compiled by MSVC, whose long double is a double. */
#define SIZEOF_LONG_DOUBLE 8
#define ALIGNOF_MAX_ALIGN_T 8
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

/* Standard C headers every Windows toolchain has. */
#define HAVE_STDDEF_H 1
#define HAVE_WCHAR_H 1

#endif /* QUILLON_WIN_PYCONFIG_H */
