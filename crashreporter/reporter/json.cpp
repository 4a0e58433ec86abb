// The JSON reader and writer.
#include <velmont/breakpad/json.h>

#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>

namespace Velmont::Breakpad::Json {

namespace {

bool IsSpace(QChar c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

void SkipSpace(const QString &text, int &pos) {
  while (pos < text.size() && IsSpace(text[pos]))
    pos++;
}

// The length test comes first, so a word cut off by the end of the text does not match.
bool StartsAt(const QString &text, int pos, const char *word, int length) {
  return text.size() - pos >= length && QStringView(text).mid(pos, length) == QLatin1String(word);
}

// pos is a copy here, so looking ahead leaves the caller's position alone; whoever handles the
// token reads it again.
JsonToken Peek(const QString &text, int pos) {
  return readToken(text, pos);
}

// Four hexadecimal digits, or 0 for anything else.
ushort HexUnit(const QString &text, int pos) {
  // The caller has made sure that four characters remain. "00e9" goes 0, 0, 14, then 14 * 16 + 9 =
  // 233.
  ushort value = 0;
  for (int i = 0; i < 4; i++) {
    ushort c = text[pos + i].unicode();
    ushort digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return 0;
    value = static_cast<ushort>(value * 16 + digit);
  }
  return value;
}

}  // namespace

// Moves pos past white space and one token, but of a string or number it passes just the first
// character; readString and readNumber therefore start from the position before it. End stands for
// the end of the text and also for a character that starts no token, on which pos then stays.
JsonToken readToken(const QString &text, int &pos) {
  SkipSpace(text, pos);
  if (pos >= text.size())
    return End;
  QChar c = text[pos++];
  switch (c.unicode()) {
    case '"':
      return String;
    case ',':
      return ValueSeparator;
    case ':':
      return NameSeparator;
    case '[':
      return ArrayBegin;
    case ']':
      return ArrayEnd;
    case '{':
      return ObjectBegin;
    case '}':
      return ObjectEnd;
    default:
      break;
  }
  if (c == u'-' || (c >= u'0' && c <= u'9'))
    return Number;
  pos--;
  if (text.size() - pos < 4)
    return End;
  if (StartsAt(text, pos, "true", 4)) {
    pos += 4;
    return True;
  }
  if (StartsAt(text, pos, "false", 5)) {
    pos += 5;
    return False;
  }
  if (StartsAt(text, pos, "null", 4)) {
    pos += 4;
    return Null;
  }
  return End;
}

// Peeks to choose a reader, which then takes the token itself. depth counts the arrays and objects
// around this value. ok is cleared on failure and otherwise left alone, so it must start as true.
// A closing bracket where a value is due fails, as in {"a":}.
QVariant readValue(const QString &text, int &pos, bool &ok, int depth) {
  switch (Peek(text, pos)) {
    case ObjectBegin:
      return readObject(text, pos, ok, depth);
    case ArrayBegin:
      return readArray(text, pos, ok, depth);
    case String:
      return readString(text, pos, ok);
    case Number:
      return readNumber(text, pos);
    case True:
      readToken(text, pos);
      return true;
    case False:
      readToken(text, pos);
      return false;
    case Null:
      readToken(text, pos);
      return QVariant();
    default:
      ok = false;
      return QVariant();
  }
}

QVariant readObject(const QString &text, int &pos, bool &ok, int depth) {
  QVariantMap map;
  readToken(text, pos);
  // Bounds the recursion: the outermost container has depth 0, so kMaxDepth levels are read and
  // one more fails the whole read.
  if (depth >= kMaxDepth) {
    ok = false;
    return map;
  }
  for (;;) {
    JsonToken next = Peek(text, pos);
    if (next == End) {
      ok = false;
      return QVariantMap();
    }
    if (next == ValueSeparator) {
      readToken(text, pos);
      continue;
    }
    if (next == ObjectEnd) {
      readToken(text, pos);
      return map;
    }
    QString name = readString(text, pos, ok).toString();
    if (!ok)
      return QVariantMap();
    if (readToken(text, pos) != NameSeparator) {
      ok = false;
      return QVariantMap();
    }
    QVariant value = readValue(text, pos, ok, depth + 1);
    if (!ok)
      return QVariantMap();
    // insert replaces, so a repeated name keeps its last value: {"a":1,"a":2} gives 2.
    map.insert(name, value);
  }
}

QVariant readArray(const QString &text, int &pos, bool &ok, int depth) {
  QVariantList list;
  readToken(text, pos);
  if (depth >= kMaxDepth) {
    ok = false;
    return list;
  }
  for (;;) {
    JsonToken next = Peek(text, pos);
    if (next == End) {
      ok = false;
      return QVariantList();
    }
    // Separators are skipped wherever an element could start, so [1,,2,] gives the two elements 1
    // and 2.
    if (next == ValueSeparator) {
      readToken(text, pos);
      continue;
    }
    if (next == ArrayEnd) {
      readToken(text, pos);
      return list;
    }
    QVariant value = readValue(text, pos, ok, depth + 1);
    if (!ok)
      return QVariantList();
    list.append(value);
  }
}

// Expects the opening quote next and steps over it without a test. Text that ends before the
// closing quote fails.
QVariant readString(const QString &text, int &pos, bool &ok) {
  SkipSpace(text, pos);
  pos++;
  QString collected;
  for (;;) {
    if (pos >= text.size()) {
      ok = false;
      return QVariant();
    }
    QChar c = text[pos++];
    // The null QString still makes a valid QVariant of string type, so write gives it as a pair of
    // quotes, not as null.
    if (c == u'"')
      return collected.isEmpty() ? QString() : collected;
    if (c != u'\\') {
      collected += c;
      continue;
    }
    if (pos >= text.size()) {
      ok = false;
      return QVariant();
    }
    QChar e = text[pos++];
    switch (e.unicode()) {
      case '"':
      case '\\':
      case '/':
        collected += e;
        break;
      case 'b':
        collected += QChar(0x08);
        break;
      case 'f':
        collected += QChar(0x0C);
        break;
      case 'n':
        collected += QChar(0x0A);
        break;
      case 'r':
        collected += QChar(0x0D);
        break;
      case 't':
        collected += QChar(0x09);
        break;
      case 'u':
        // HexUnit has no bounds test of its own, so this one must come first. Each escape adds one
        // UTF-16 unit; a character beyond U+FFFF comes as two escapes, whose units form a
        // surrogate pair.
        if (text.size() - pos < 4) {
          ok = false;
          return QVariant();
        }
        collected += QChar(HexUnit(text, pos));
        pos += 4;
        break;
      default:
        break;  // an unknown escape is dropped with its backslash
    }
  }
}

// Takes the whole run of number characters, then picks the type by its shape: "1.5" gives a
// double, "-12" a qlonglong and "12" a qulonglong. A run that does not convert, such as one too
// large, gives 0 and leaves ok alone.
QVariant readNumber(const QString &text, int &pos) {
  SkipSpace(text, pos);
  int start = pos;
  while (pos < text.size()) {
    ushort c = text[pos].unicode();
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
      break;
    pos++;
  }
  QString run = text.mid(start, pos - start);
  bool converted = false;
  if (run.contains(u'.')) {
    double value = run.toDouble(&converted);
    return converted && std::isfinite(value) ? value : 0.0;
  }
  if (run.startsWith(u'-')) {
    qlonglong value = run.toLongLong(&converted, 10);
    return converted ? value : qlonglong(0);
  }
  qulonglong value = run.toULongLong(&converted, 10);
  return converted ? value : qulonglong(0);
}

// Sets ok first because the readers can just clear it. A null text gives an invalid QVariant with
// ok true, while a text that is empty but not null fails on End.
QVariant read(const QString &text, bool &ok) {
  ok = true;
  if (text.isNull())
    return QVariant();
  int pos = 0;
  return readValue(text, pos, ok, 0);
}

QVariant read(const QString &text) {
  bool ok;
  return read(text, ok);
}

QString quote(const QString &text) {
  QString quoted = text;
  // Backslashes go first: the later steps add backslashes of their own, which would otherwise be
  // doubled.
  quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
  quoted.replace(QLatin1String("\""), QLatin1String("\\\""));
  quoted.replace(QChar(0x08), QLatin1String("\\b"));
  quoted.replace(QChar(0x0C), QLatin1String("\\f"));
  quoted.replace(QChar(0x0A), QLatin1String("\\n"));
  quoted.replace(QChar(0x0D), QLatin1String("\\r"));
  quoted.replace(QChar(0x09), QLatin1String("\\t"));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray joinParts(const QList<QByteArray> &parts, const QByteArray &separator) {
  QByteArray joined;
  for (const QByteArray &part : parts) {
    // Tests the text so far, not the index, which works because write does not produce empty
    // parts.
    if (!joined.isEmpty())
      joined += separator;
    joined += part;
  }
  return joined;
}

namespace {

// The members of a map or hash as "key : value" parts; false when a value
// cannot be written.
template <class Members>
bool MemberParts(const Members &members, QList<QByteArray> &parts) {
  for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
    QByteArray value = write(it.value());
    // A null QByteArray marks failure; the JSON word null is ordinary text and passes. parts may
    // be half filled by then, so the caller must drop it.
    if (value.isNull())
      return false;
    parts.append(quote(it.key()).toUtf8() + " : " + value);
  }
  return true;
}

}  // namespace

// Exact types come before the conversions, since QVariant also converts strings and bools to
// LongLong: in another order "abc" would be written as 0 and true as 1. One element that cannot be
// written fails the whole value.
QByteArray write(const QVariant &value, bool &ok) {
  ok = true;
  const int type = value.userType();
  if (!value.isValid())
    return QByteArrayLiteral("null");
  if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
    QList<QByteArray> parts;
    for (const QVariant &element : value.toList()) {
      QByteArray text = write(element);
      if (text.isNull()) {
        ok = false;
        return QByteArray();
      }
      parts.append(text);
    }
    return "[ " + joinParts(parts, ", ") + " ]";
  }
  if (type == QMetaType::QVariantHash || type == QMetaType::QVariantMap) {
    QList<QByteArray> parts;
    bool written = type == QMetaType::QVariantHash ? MemberParts(value.toHash(), parts)
                                                    : MemberParts(value.toMap(), parts);
    if (!written) {
      ok = false;
      return QByteArray();
    }
    return "{ " + joinParts(parts, ", ") + " }";
  }
  if (type == QMetaType::QString)
    return quote(value.toString()).toUtf8();
  // Each byte becomes the character of the same number: 0xE9 turns into U+00E9 and is written as
  // the two bytes C3 A9.
  if (type == QMetaType::QByteArray)
    return quote(QString::fromLatin1(value.toByteArray())).toUtf8();
  if (type == QMetaType::Double || type == QMetaType::Float) {
    double number = value.toDouble();
    // JSON has no text for infinities and NaN.
    if (!std::isfinite(number))
      return QByteArrayLiteral("null");
    QByteArray text = QByteArray::number(number, 'g', 20);
    // readNumber recognises a double by its point, so 2.0, formatted as 2, gets its ".0" back.
    if (!text.contains('.') && !text.contains('e'))
      text += ".0";
    return text;
  }
  if (type == QMetaType::Bool)
    return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
  // Values above 9223372036854775807 do not fit a qlonglong, so this type must not reach the
  // conversion below.
  if (type == QMetaType::ULongLong)
    return QByteArray::number(value.toULongLong());
  if (value.canConvert(QMetaType::LongLong))
    return QByteArray::number(value.toLongLong());
  if (value.canConvert(QMetaType::Long))
    return QByteArray::number(static_cast<qlonglong>(value.value<long>()));
  if (value.canConvert(QMetaType::QString))
    return quote(value.toString()).toUtf8();
  ok = false;
  return QByteArray();
}

QByteArray write(const QVariant &value) {
  bool ok;
  return write(value, ok);
}

}  // namespace Velmont::Breakpad::Json
