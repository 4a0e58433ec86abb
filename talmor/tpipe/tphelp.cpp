/*
** Tool help texts: the user name, button name, description and tooltip of
** a tool, of each of its attributes and of its numbered handles, kept in
** the configuration under "CommandHelp" with one "Tool" entry per tool and
** language (key "<tool>@<language>").
**
** A lookup takes the tool's entry in the asked language (the interface
** language unless a member takes one), else its "en_US" entry; a text the
** chosen entry lacks is not looked for in another.  Texts belong to the
** configuration and stay valid until it changes.
*/
#include <stdio.h>

#include <parlo/lang.h>

#include "tpipe/tpipeint.h"

namespace {

/* Keys are composed in this many bytes; a longer key is cut and finds nothing it should not. */
const size_t kHelpKey = 2048;

enum HelpLevel { HELP_TOOL, HELP_ATTRIBUTE, HELP_HANDLE };

/* The value text of a text atom, white space before it skipped. */
const char *AtomText(ConfigAtom *atom) {
  const char *t = atom ? ConfigRawGet(atom) : NULL;
  if (!t)
    return NULL;
  while (*t == ' ' || *t == '\t' || *t == '\n' || *t == '\r')
    t++;
  return t;
}

const char *Lookup(const char *tool, const char *language, HelpLevel level, const char *attr,
                   int32_t handle, ConfigParm *text) {
  if (!tool)
    return NULL;
  const char *lang = language ? language : ParloLanguage();
  if (!lang)
    lang = "";
  ConfigAtom *root = ConfigFindAtom(NULL, gTP.parm.commandHelp, 0);
  if (!root)
    return NULL;
  char key[kHelpKey];
  snprintf(key, sizeof key, "%s@%s", tool, lang);
  ConfigAtom *entry = ConfigFindHash(root, gTP.parm.helpTool, key);
  if (!entry) {
    if (strcmp(lang, "en_US") == 0)
      return NULL;
    snprintf(key, sizeof key, "%s@en_US", tool);
    entry = ConfigFindHash(root, gTP.parm.helpTool, key);
    if (!entry)
      return NULL;
  }
  if (level == HELP_ATTRIBUTE)
    entry = attr ? ConfigFindHash(entry, gTP.parm.helpAttribute, attr) : NULL;
  else if (level == HELP_HANDLE)
    entry = ConfigFindHash(entry, gTP.parm.helpHandle, handle);
  if (!entry)
    return NULL;
  return AtomText(ConfigFindAtom(entry, text, 0));
}

}  // namespace

extern "C" {

/*
** The twelve lookups.  Each takes a tool name (null gives null) and, for
** the attribute and handle members, the attribute name or handle number;
** the L members a language code (null: the interface language).  The text
** (the configuration's; do not free it), or null when the root, the
** entry, the attribute or handle entry or the text is missing.  They arm
** nothing and raise nothing.
*/
const char *ToolHelpUserName(const char *tool) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_TOOL, NULL, 0, gTP.parm.helpUserName);
}

const char *ToolHelpUserNameL(const char *tool, const char *language) {
  TPIPE_MAIN();
  return Lookup(tool, language, HELP_TOOL, NULL, 0, gTP.parm.helpUserName);
}

const char *ToolHelpButtonName(const char *tool) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_TOOL, NULL, 0, gTP.parm.helpButtonName);
}

const char *ToolHelpButtonNameL(const char *tool, const char *language) {
  TPIPE_MAIN();
  return Lookup(tool, language, HELP_TOOL, NULL, 0, gTP.parm.helpButtonName);
}

const char *ToolHelpDesc(const char *tool) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_TOOL, NULL, 0, gTP.parm.helpDesc);
}

const char *ToolHelpTooltip(const char *tool) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_TOOL, NULL, 0, gTP.parm.helpTooltip);
}

const char *ToolHelpAttrTypeName(const char *tool, const char *attr) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_ATTRIBUTE, attr, 0, gTP.parm.attrType);
}

const char *ToolHelpAttrUserName(const char *tool, const char *attr) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_ATTRIBUTE, attr, 0, gTP.parm.attrUserName);
}

const char *ToolHelpAttrDesc(const char *tool, const char *attr) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_ATTRIBUTE, attr, 0, gTP.parm.attrDesc);
}

const char *ToolHelpAttrToolTip(const char *tool, const char *attr) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_ATTRIBUTE, attr, 0, gTP.parm.attrTooltip);
}

const char *ToolHelpAttrShare(const char *tool, const char *attr) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_ATTRIBUTE, attr, 0, gTP.parm.attrShare);
}

const char *ToolHelpHandleTooltip(const char *tool, int32_t handle) {
  TPIPE_MAIN();
  return Lookup(tool, NULL, HELP_HANDLE, NULL, handle, gTP.parm.handleTooltip);
}

}  // extern "C"
