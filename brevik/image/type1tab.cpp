/*
** The tables of the Type 1 reader: the 229 glyph names whose programs are
** kept (a glyph's index is its place here, ".notdef" first) and the two
** encodings that map character codes to them: PostScript's
** ISOLatin1Encoding for text (152 is tilde and 153 trademark here) and
** StandardEncoding for the parts of accented characters (45 is minus).
** The encodings become glyph indices at compile time.
*/
#include <string_view>

#include "image/type1int.h"

namespace {

// The order is a contract: an index found here also selects the slot in a font's glyphs array,
// which type1.cpp allocates with OFONT_T1_GLYPHS entries. Slot 0 doubles as the fallback in
// Type1Build and as the "none" value of both encodings. The order is not byte order ("AE" follows
// "Adieresis"), so a binary search has to go through kSorted.
constexpr const char *kNames[OFONT_T1_GLYPHS] = {
    ".notdef", "A", "Aacute", "Acircumflex", "Adieresis", "AE", "Agrave", "Aring", "Atilde",
    "a", "aacute", "acircumflex", "acute", "adieresis", "ae", "agrave", "ampersand", "aring",
    "asciicircum", "asciitilde", "asterisk", "at", "atilde", "B", "b", "backslash", "bar",
    "braceleft", "braceright", "bracketleft", "bracketright", "breve", "brokenbar", "bullet",
    "C", "Ccedilla", "c", "caron", "ccedilla", "cedilla", "cent", "circumflex", "colon",
    "comma", "copyright", "currency", "D", "d", "dagger", "daggerdbl", "degree", "dieresis",
    "divide", "dollar", "dotaccent", "dotlessi", "E", "Eacute", "Ecircumflex", "Edieresis",
    "Egrave", "Eth", "e", "eacute", "ecircumflex", "edieresis", "egrave", "eight", "ellipsis",
    "emdash", "endash", "equal", "eth", "exclam", "exclamdown", "F", "f", "fi", "five", "fl",
    "florin", "four", "fraction", "G", "g", "germandbls", "grave", "greater", "guillemotleft",
    "guillemotright", "guilsinglleft", "guilsinglright", "H", "h", "hungarumlaut", "hyphen",
    "I", "Iacute", "Icircumflex", "Idieresis", "Igrave", "i", "iacute", "icircumflex",
    "idieresis", "igrave", "J", "j", "K", "k", "L", "Lslash", "l", "less", "logicalnot",
    "lslash", "M", "m", "macron", "minus", "mu", "multiply", "N", "Ntilde", "n", "nine",
    "ntilde", "numbersign", "O", "Oacute", "Ocircumflex", "Odieresis", "OE", "Ograve", "Oslash",
    "Otilde", "o", "oacute", "ocircumflex", "odieresis", "oe", "ogonek", "ograve", "one",
    "onehalf", "onequarter", "onesuperior", "ordfeminine", "ordmasculine", "oslash", "otilde",
    "P", "p", "paragraph", "parenleft", "parenright", "percent", "period", "periodcentered",
    "perthousand", "plus", "plusminus", "Q", "q", "question", "questiondown", "quotedbl",
    "quotedblbase", "quotedblleft", "quotedblright", "quoteleft", "quoteright",
    "quotesinglbase", "quotesingle", "R", "r", "registered", "ring", "S", "Scaron", "s",
    "scaron", "section", "semicolon", "seven", "six", "slash", "space", "sterling", "T",
    "Thorn", "t", "thorn", "three", "threequarters", "threesuperior", "tilde", "trademark",
    "two", "twosuperior", "U", "Uacute", "Ucircumflex", "Udieresis", "Ugrave", "u", "uacute",
    "ucircumflex", "udieresis", "ugrave", "underscore", "V", "v", "W", "w", "X", "x", "Y",
    "Yacute", "Ydieresis", "y", "yacute", "ydieresis", "yen", "Z", "Zcaron", "z", "zcaron",
    "zero",
};

// Position is the character code, so a code without a glyph needs its 0; dropping an entry would
// shift every later code and leave a null at the end. A name may stand at several codes: "space"
// is at 32 and 160, and "hyphen" is reached at 173 because 45 gives "minus".
constexpr const char *kTextNames[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand",
    "quoteright", "parenleft", "parenright", "asterisk", "plus", "comma", "minus", "period",
    "slash", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
    "colon", "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D", "E",
    "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W",
    "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",
    "quoteleft", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p",
    "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright",
    "asciitilde", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "dotlessi", "grave",
    "acute", "circumflex", "tilde", "macron", "breve", "dotaccent", "tilde", "trademark",
    "ring", "cedilla", 0, "hungarumlaut", "ogonek", "caron", "space", "exclamdown", "cent",
    "sterling", "currency", "yen", "brokenbar", "section", "dieresis", "copyright",
    "ordfeminine", "guillemotleft", "logicalnot", "hyphen", "registered", "macron", "degree",
    "plusminus", "twosuperior", "threesuperior", "acute", "mu", "paragraph", "periodcentered",
    "cedilla", "onesuperior", "ordmasculine", "guillemotright", "onequarter", "onehalf",
    "threequarters", "questiondown", "Agrave", "Aacute", "Acircumflex", "Atilde", "Adieresis",
    "Aring", "AE", "Ccedilla", "Egrave", "Eacute", "Ecircumflex", "Edieresis", "Igrave",
    "Iacute", "Icircumflex", "Idieresis", "Eth", "Ntilde", "Ograve", "Oacute", "Ocircumflex",
    "Otilde", "Odieresis", "multiply", "Oslash", "Ugrave", "Uacute", "Ucircumflex", "Udieresis",
    "Yacute", "Thorn", "germandbls", "agrave", "aacute", "acircumflex", "atilde", "adieresis",
    "aring", "ae", "ccedilla", "egrave", "eacute", "ecircumflex", "edieresis", "igrave",
    "iacute", "icircumflex", "idieresis", "eth", "ntilde", "ograve", "oacute", "ocircumflex",
    "otilde", "odieresis", "divide", "oslash", "ugrave", "uacute", "ucircumflex", "udieresis",
    "yacute", "thorn", "ydieresis",
};

// Seac looks up both of its parts here, whatever the text encoding says. With bchar 65 and achar
// 194 it gets "A" (index 1) and "acute" (index 12), while code 194 in kTextNames is "Acircumflex".
constexpr const char *kAccentNames[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand",
    "quoteright", "parenleft", "parenright", "asterisk", "plus", "comma", "minus", "period",
    "slash", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
    "colon", "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D", "E",
    "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W",
    "X", "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore",
    "quoteleft", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p",
    "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright",
    "asciitilde", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, "exclamdown", "cent", "sterling", "fraction", "yen", "florin",
    "section", "currency", "quotesingle", "quotedblleft", "guillemotleft", "guilsinglleft",
    "guilsinglright", "fi", "fl", 0, "endash", "dagger", "daggerdbl", "periodcentered", 0,
    "paragraph", "bullet", "quotesinglbase", "quotedblbase", "quotedblright", "guillemotright",
    "ellipsis", "perthousand", 0, "questiondown", 0, "grave", "acute", "circumflex", "tilde",
    "macron", "breve", "dotaccent", "dieresis", 0, "ring", "cedilla", 0, "hungarumlaut",
    "ogonek", "caron", "emdash", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "AE", 0,
    "ordfeminine", 0, 0, 0, 0, "Lslash", "Oslash", "OE", "ordmasculine", 0, 0, 0, 0, 0, "ae", 0,
    0, 0, "dotlessi", 0, 0, "lslash", "oslash", "oe", "germandbls", 0, 0, 0, 0,
};

// Two kinds of miss are kept apart: a null name is an unused code and gives 0, while a name absent
// from kNames gives -1, which AllFound turns into a build error.
constexpr int16_t IndexOf(const char *name) {
  // This has to come before the comparison, since a string_view cannot be made from a null
  // pointer.
  if (!name)
    return 0;
  // A linear scan is enough because the calls are all evaluated at compile time. The string_view
  // compares characters rather than addresses, and case counts: "A" is 1, "a" is 9.
  for (int i = 0; i < OFONT_T1_GLYPHS; i++)
    if (std::string_view(kNames[i]) == name)
      return (int16_t)i;
  return -1;
}

struct Encoding {
  // Signed, so that the -1 of an unknown name survives until AllFound has looked at it.
  int16_t index[256];
};

// Taking the array by reference keeps its bound in the type, so a table of another size does not
// compile.
constexpr Encoding MakeEncoding(const char *const (&names)[256]) {
  Encoding e{};
  for (int c = 0; c < 256; c++)
    e.index[c] = IndexOf(names[c]);
  return e;
}

constexpr bool AllFound(const Encoding &e) {
  for (int c = 0; c < 256; c++)
    if (e.index[c] < 0)
      return false;
  return true;
}

/* The names in byte order, for lookups by binary search. */
struct Sorted {
  // order[k] is the kNames index of the k-th smallest name; the names themselves stay where they
  // are.
  int16_t order[OFONT_T1_GLYPHS];
};

constexpr Sorted MakeSorted() {
  Sorted s{};
  for (int i = 0; i < OFONT_T1_GLYPHS; i++)
    s.order[i] = (int16_t)i;
  // Each name sinks by swaps until its left neighbour is not greater. At i = 5 "AE" passes
  // "Adieresis", "Acircumflex" and "Aacute", because 'E' sorts before 'a', and stops after "A": 0
  // 1 2 3 4 5 becomes 0 1 5 2 3 4. The test j > 0 must come first, as it guards order[j - 1].
  for (int i = 1; i < OFONT_T1_GLYPHS; i++) /* insertion sort, at compile time */
    for (int j = i; j > 0 && std::string_view(kNames[s.order[j]]) < kNames[s.order[j - 1]]; j--) {
      int16_t t = s.order[j];
      s.order[j] = s.order[j - 1];
      s.order[j - 1] = t;
    }
  return s;
}

constexpr Encoding kText = MakeEncoding(kTextNames);
constexpr Encoding kAccent = MakeEncoding(kAccentNames);
constexpr Sorted kSorted = MakeSorted();
// Type1Build and Seac test only for 0 before indexing the glyphs array, so a -1 left in an
// encoding would read in front of it.
static_assert(AllFound(kText) && AllFound(kAccent), "an encoding names a glyph not kept");
// Pins both ends of kNames. With one name too few, the last slot would be null and "zero" would
// sit one place early; "A" at 1 leaves exactly one slot, the fallback's, before it.
static_assert(IndexOf("zero") == OFONT_T1_GLYPHS - 1 && IndexOf("A") == 1);

}  // namespace

// The name must not be null. ReadStructure uses -1 to read past a program without storing it; an
// empty name gives -1 too, since no kept name is empty.
int32_t Type1GlyphIndex(const char *name) {
  std::string_view key(name);
  int lo = 0, hi = OFONT_T1_GLYPHS - 1;
  // Both bounds are inclusive, so lo == hi still leaves one name to test.
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    std::string_view at(kNames[kSorted.order[mid]]);
    if (at == key)
      return kSorted.order[mid];
    // This must be the same ordering MakeSorted used, or names that are present would be missed.
    if (at < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

const char *Type1GlyphName(int32_t index) {
  return index >= 0 && index < OFONT_T1_GLYPHS ? kNames[index] : 0;
}

// A code outside 0 to 255 gives 0 just as an unused one does: 45 gives the index of "minus", 300
// gives 0. The result is thus a valid index for Type1GlyphName.
int32_t Type1TextGlyph(int32_t code) { return code >= 0 && code < 256 ? kText.index[code] : 0; }

// Here 0 is no fallback: Seac fails the glyph when either part comes back as 0.
int32_t Type1AccentGlyph(int32_t code) { return code >= 0 && code < 256 ? kAccent.index[code] : 0; }
