# Writes PyxGL's entry-point table from its list file (run with cmake -P):
#   cmake -DLIST=<glfunctions.list> -DHEADER=<glfunctions.h> -DSOURCE=<glfunctions.cpp> -P GLFunctions.cmake
#
# The header declares one exported pointer _ptrc_<name> per entry point, of
# the PFN<NAME>PROC type of GL/glcorearb.h, and a macro <name> for it, so
# code written against the GL names calls through the pointers.  The source
# defines the pointers (null) and the loader's tables: the core entry points
# in list order, and the extensions in scan order with their functions.
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${LIST} lines)
set(decls "")
set(macros "")
set(defs "")
set(core_entries "")
set(exts "")
set(extfuncs "")
set(ncore 0)
set(nextfuncs 0)
foreach(line ${lines})
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE " +" ";" words "${line}")
  list(GET words 0 kind)
  if(kind STREQUAL "core")
    list(GET words 2 name)
    set(names ${name})
  elseif(kind STREQUAL "ext")
    list(GET words 1 ext)
    set(names "")
    list(LENGTH words nwords)
    if(nwords GREATER 2)
      list(SUBLIST words 2 -1 names)
    endif()
    list(LENGTH names n)
    string(APPEND exts "  {\"${ext}\", ${nextfuncs}, ${n}},\n")
    math(EXPR nextfuncs "${nextfuncs} + ${n}")
  else()
    message(FATAL_ERROR "${LIST}: unknown line '${line}'")
  endif()
  foreach(name ${names})
    string(TOUPPER ${name} upper)
    string(APPEND decls "PYXGL_EXPORT extern PFN${upper}PROC _ptrc_${name};\n")
    string(APPEND macros "#define ${name} _ptrc_${name}\n")
    string(APPEND defs "PFN${upper}PROC _ptrc_${name} = nullptr;\n")
    set(entry "  {\"${name}\", reinterpret_cast<void **>(&_ptrc_${name})},\n")
    if(kind STREQUAL "core")
      string(APPEND core_entries "${entry}")
      math(EXPR ncore "${ncore} + 1")
    else()
      string(APPEND extfuncs "${entry}")
    endif()
  endforeach()
endforeach()

file(WRITE ${HEADER}.tmp
"// Generated from glfunctions.list by cmake/GLFunctions.cmake: do not edit.
//
// The OpenGL entry points of PyxGL: one exported pointer per function,
// valid once initializeGLFunctions() has succeeded, and a macro of the GL
// name for each, so that GL calls go through the pointers.
#ifndef PYX_GL_GLFUNCTIONS_H
#define PYX_GL_GLFUNCTIONS_H

#include <GL/glcorearb.h>

#include <pyx/gl/export.h>

#ifdef __cplusplus
extern \"C\" {
#endif

${decls}
#ifdef __cplusplus
}
#endif

${macros}
#endif
")
file(WRITE ${SOURCE}.tmp
"// Generated from glfunctions.list by cmake/GLFunctions.cmake: do not edit.
#include \"gl/glutilities/glfunctionstable.h\"

extern \"C\" {
${defs}}

namespace Velmont::Pyx::detail {

const GLEntry kGLCoreEntries[] = {
${core_entries}};
const int kGLNumCoreEntries = ${ncore};

const GLExtension kGLExtensions[] = {
${exts}};
const int kGLNumExtensions = int(sizeof kGLExtensions / sizeof kGLExtensions[0]);

const GLEntry kGLExtensionEntries[] = {
${extfuncs}};

}  // namespace Velmont::Pyx::detail
")
# Replace only when the text changed, so dependants do not rebuild for nothing.
file(COPY_FILE ${HEADER}.tmp ${HEADER} ONLY_IF_DIFFERENT)
file(COPY_FILE ${SOURCE}.tmp ${SOURCE} ONLY_IF_DIFFERENT)
file(REMOVE ${HEADER}.tmp ${SOURCE}.tmp)
