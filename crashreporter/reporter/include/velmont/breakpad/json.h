// A small JSON reader and writer over Qt's variant types.
//
//   JSON            read as                 written from
//   object          QVariantMap             QVariantMap (key order), QVariantHash
//   array           QVariantList            QVariantList, QStringList
//   string          QString                 QString, QByteArray (one character a
//                                           byte), what converts to a string
//   number with .   double                  double (20 significant digits,
//                                           non-finite as null)
//   -digits         qlonglong               what converts to qlonglong or long
//   other number    qulonglong              qulonglong
//   true, false     bool                    bool
//   null            invalid QVariant        invalid QVariant
//
// The reader is lenient: commas between members and elements are optional
// and may repeat, keywords match as prefixes, what follows the first value
// is ignored, and a number that does not convert reads as 0 of its type.
// It reports malformed input only through its flag (partial results are
// empty maps, empty lists or invalid values) and reads at most kMaxDepth
// nested objects and arrays.  The writer puts everything on one line:
// "{ " members " : " ", " " }" and "[ " elements ", " " ]".
#ifndef VELMONT_BREAKPAD_JSON_H
#define VELMONT_BREAKPAD_JSON_H

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

namespace Velmont::Breakpad::Json {

// The deepest nesting of objects and arrays the reader takes.
constexpr int kMaxDepth = 512;

enum JsonToken {
  End,  // end of the text, or a character that starts no token
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  NameSeparator,
  ValueSeparator,
  String,
  Number,
  True,
  False,
  Null,
};

// Reads one JSON value from the start of text.  ok becomes true, then false
// on malformed input.  A null text gives an invalid value with ok true.
QVariant read(const QString &text, bool &ok);
QVariant read(const QString &text);

// The JSON text of value in UTF-8; a null byte array, with ok false, when
// it holds a value of a type no rule writes.
QByteArray write(const QVariant &value, bool &ok);
QByteArray write(const QVariant &value);

// ---- The reader's and writer's steps ----
// Each reads at pos and moves it past what it read; depth counts the
// objects and arrays around pos.

// The next token; white space (space, tab, line feed, carriage return)
// before it is skipped.
JsonToken readToken(const QString &text, int &pos);
QVariant readValue(const QString &text, int &pos, bool &ok, int depth = 0);
QVariant readObject(const QString &text, int &pos, bool &ok, int depth = 0);
QVariant readArray(const QString &text, int &pos, bool &ok, int depth = 0);
// Skips the character that began the token, then reads up to the closing
// quotation mark; an empty string is a null QString.
QVariant readString(const QString &text, int &pos, bool &ok);
QVariant readNumber(const QString &text, int &pos);

// text with backslash, quotation mark, backspace, form feed, line feed,
// carriage return and tab escaped, between quotation marks.
QString quote(const QString &text);
// The parts in order, separator before each part once the text is not
// empty.
QByteArray joinParts(const QList<QByteArray> &parts, const QByteArray &separator);

}  // namespace Velmont::Breakpad::Json

#endif
