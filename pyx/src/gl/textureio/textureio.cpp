// The texture recogniser registry and the KTX and ASTC recognisers (see
// pyx/gl/textureio.h).  Not yet complete: the recognisers refuse all data.
#include <pyx/gl/textureio.h>

#include <QHash>
#include <QVector>

namespace Velmont::Pyx {

namespace {

// The registry: recognisers in registration order and by extension.  It
// lives until the process ends, and so do the recognisers in it.
struct Registry {
  QVector<TextureRecogniser *> recognisers;
  QHash<QString, TextureRecogniser *> byExtension;
};

Registry &registry() {
  static Registry *r = new Registry;
  return *r;
}

}  // namespace

TextureRecogniser::~TextureRecogniser() = default;

TextureLoader *KTXRecogniser::recognise(Memory *, const QString &) const {
  return nullptr;  // not yet complete: the KTX reader comes with the texture files
}

TextureLoader *ASTCRecogniser::recognise(Memory *, const QString &) const {
  return nullptr;  // not yet complete: the ASTC reader comes later
}

void RegisterTextureRecogniser(TextureRecogniser *recogniser, const QString &extension) {
  if (!recogniser) return;
  Registry &r = registry();
  if (!r.recognisers.contains(recogniser)) r.recognisers.append(recogniser);
  if (!extension.isEmpty()) r.byExtension.insert(extension.toLower(), recogniser);
}

}  // namespace Velmont::Pyx
