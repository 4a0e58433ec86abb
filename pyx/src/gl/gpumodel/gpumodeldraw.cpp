// GPUModel culling, scene bounds and drawing (see pyx/gl/gpumodel.h).
#include <pyx/gl/gpumodel.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/texturemanager.h>
#include <pyx/gl/vertexarrayobject.h>

namespace Velmont::Pyx {

namespace {

// Primitive restart is switched on once per process by each draw path.
bool g_fullDrawRestart = false;
bool g_simpleDrawRestart = false;

// The flag belongs to the caller, so the full and the simple draw path each run this once on their
// own, whichever comes first. A flag that is already set makes the call return before it touches
// GL.
void EnablePrimitiveRestart(bool *done) {
  if (*done) return;
  *done = true;
  // With restart enabled, an index of 0xFFFFFFFF ends the current primitive and starts the next
  // one. Index data drawn through these paths can therefore not use that value as a vertex number.
  glEnable(GL_PRIMITIVE_RESTART);
  glPrimitiveRestartIndex(0xFFFFFFFFu);
}

// Bits outside the mask are ignored on both sides. With mask 0b011 and flags 0b001, a drawable of
// 0b101 is selected and one of 0b011 is not; a mask of 0 selects any drawable.
bool Selected(uint64_t drawableFlags, uint64_t flags, uint64_t mask) {
  return (drawableFlags & mask) == (flags & mask);
}

// A drawable without buffers counts as having no commands, so the tests of culledCount against
// this number skip it.
int NumCommands(const GPUModel::Drawable &d) {
  return d.buffers ? d.buffers->numDrawCommands() : 0;
}

}  // namespace

// Culling only ever adds to commandCulled, so this has to run before a new round of culling if
// commands are to become visible again. The flags and culledCount change together, because
// culledCount must stay equal to the number of true entries.
void GPUModel::resetCulling() {
  if (!hasFeatureFlags(FeatureCulling)) return;
  for (Drawable &d : _drawables) {
    std::fill(d.commandCulled.begin(), d.commandCulled.end(), false);
    d.culledCount = 0;
  }
  _boundsDirty = true;
}

// Culls hidden drawables, hidden transforms and commands scaled to almost nothing. The result
// counts only commands culled by this call, since those culled earlier are skipped.
int GPUModel::visibilityCull() {
  int count = 0;
  const int transforms = _localTransforms.size();
  for (Drawable &d : _drawables) {
    if (d.flags & DrawableHidden) {
      // Only commands not yet culled are added: with 10 commands of which 3 are culled already,
      // the count grows by 7. It must be read before culledCount is overwritten below.
      count += d.commandCulled.size() - d.culledCount;
      std::fill(d.commandCulled.begin(), d.commandCulled.end(), true);
      d.culledCount = d.commandCulled.size();
      continue;
    }
    // Taking the smaller of the two counts keeps the loop inside commandCulled even when the
    // buffers report more commands than the drawable has flags for.
    const int n = std::min(NumCommands(d), int(d.commandCulled.size()));
    for (int c = 0; c < n; ++c) {
      if (d.commandCulled[c]) continue;
      const int t = d.commandTransforms[c];
      bool culled;
      if (t < 0 || t >= transforms) {
        culled = true;
      } else if (isCommandHidden(t)) {
        culled = true;
      } else if (isTransformDirty(t)) {
        culled = false;  // not yet updated: never culled
      } else {
        culled = false;
        const QMatrix4x4 &w = _worldTransforms[t];
        for (int row = 0; row < 3 && !culled; ++row) {
          double sq = 0.0;
          for (int k = 0; k < 4; ++k) sq += double(w(row, k)) * double(w(row, k));
          // One row with a squared length below 1e-6, that is a length below about 0.001, is
          // enough. A row whose only nonzero element is 0.0005 gives 2.5e-7 and culls the command;
          // 0.01 gives 1e-4 and keeps it. The sum runs over all four elements of the row.
          culled = sq < double(1e-6f);
        }
      }
      if (culled) {
        d.commandCulled[c] = true;
        ++d.culledCount;
        ++count;
      }
    }
  }
  _boundsDirty = true;
  return count;
}

// Tests boxes in the local space of their transform: the planes are taken from viewProjection x
// world, so the boxes need no transforming. Commands sharing a transform share its planes, which
// are built once per call. As in visibilityCull(), the result counts only newly culled commands.
int GPUModel::frustumCull(const QMatrix4x4 &viewProjection) {
  int count = 0;
  const int transforms = _localTransforms.size();
  // Per transform, made when a command first needs it: whether it is dirty
  // and the six planes of viewProjection x world (not normalised).
  enum : char { kUnknown, kDirty, kReady };
  std::vector<char> known(static_cast<size_t>(transforms), kUnknown);
  std::vector<std::array<QVector4D, 6>> planes(static_cast<size_t>(transforms));
  for (Drawable &d : _drawables) {
    const int n = std::min(NumCommands(d), int(d.commandCulled.size()));
    if (d.culledCount >= NumCommands(d)) continue;
    for (int c = 0; c < n; ++c) {
      if (d.commandCulled[c]) continue;
      const int b = d.commandBoxes[c];
      // A command without a valid box cannot be tested and stays visible. This check comes before
      // the transform check, so such a command is kept even if its transform index is out of
      // range.
      if (b < 0 || b >= _boxes.size()) continue;
      const int t = d.commandTransforms[c];
      bool culled = false;
      if (t < 0 || t >= transforms) {
        culled = true;
      } else {
        if (known[t] == kUnknown) {
          known[t] = isTransformDirty(t) ? kDirty : kReady;
          const QMatrix4x4 m = viewProjection * _worldTransforms[t];
          const QVector4D r3 = m.row(3);
          // A clip-space point is inside when -w <= x, y, z <= w. Row 3 plus row 0 gives the plane
          // for x >= -w and row 3 minus row 0 the one for x <= w; p = 2 and 3 do the same for y, 4
          // and 5 for z.
          for (int p = 0; p < 6; ++p) planes[t][p] = (p % 2 == 0) ? r3 + m.row(p / 2) : r3 - m.row(p / 2);
        }
        if (known[t] == kDirty) continue;  // not yet updated: never culled
        const BoundingBox &box = _boxes[b];
        for (const QVector4D &plane : planes[t]) {
          double v = double(plane.w());
          // Picks the box corner farthest along the plane's normal; if even that one is not in
          // front, the whole box is outside. For the plane (1, 0, 0, -5), a box with x from 2 to 4
          // gives 4 - 5 = -1 and is culled, while x from 2 to 6 gives 1 and passes. The planes
          // need no normalising because only the sign matters.
          for (int k = 0; k < 3; ++k) v += double(plane[k]) * double(plane[k] >= 0 ? box.upper[k] : box.lower[k]);
          // A box that merely touches a plane gives 0 and is culled. A box is kept unless one
          // single plane rejects it, so some boxes near the frustum's corners stay although they
          // are outside.
          if (float(v) <= 0.0f) {
            culled = true;
            break;
          }
        }
      }
      if (culled) {
        d.commandCulled[c] = true;
        ++d.culledCount;
        ++count;
      }
    }
  }
  _boundsDirty = true;
  return count;
}

// The result is cached until _boundsDirty is set, which resetCulling() and both culling passes do.
// Any other change to boxes or culling flags has to set it as well, or the old bounds are
// returned.
GPUModel::BoundingBox GPUModel::sceneBounds() {
  if (!_boundsDirty) return _sceneBounds;
  // The box starts inverted so that the first real box replaces both corners. If no command
  // contributes, it is returned like this, with lower above upper, which callers can use to
  // recognise empty bounds.
  BoundingBox s = {{1e20f, 1e20f, 1e20f}, {-1e20f, -1e20f, -1e20f}};
  for (const Drawable &d : std::as_const(_drawables)) {
    if (d.culledCount >= NumCommands(d)) continue;
    const int n = std::min(NumCommands(d), int(d.commandCulled.size()));
    for (int c = 0; c < n; ++c) {
      const int b = d.commandBoxes[c];
      if (d.commandCulled[c] || b < 0 || b >= _boxes.size()) continue;
      for (int k = 0; k < 3; ++k) {
        s.lower[k] = std::min(s.lower[k], _boxes[b].lower[k]);
        s.upper[k] = std::max(s.upper[k], _boxes[b].upper[k]);
      }
    }
  }
  _sceneBounds = s;
  _boundsDirty = false;
  return s;
}

// Without FeatureCulling one selected drawable is enough for a non-empty draw; with it, a selected
// drawable must still have a command that is not culled. If nothing is selected the draw is empty.
bool GPUModel::isDrawEmpty(uint64_t flags, uint64_t mask) const {
  for (const Drawable &d : _drawables) {
    if (!Selected(d.flags, flags, mask)) continue;
    if (!hasFeatureFlags(FeatureCulling)) return false;
    if (d.culledCount < d.commandTransforms.size()) return false;
  }
  return true;
}

// --- draws -------------------------------------------------------------------

bool GPUModel::draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                    const uint64_t &mask) {
  // The short overloads fill in neutral values: WindingKeepState leaves GL's face culling alone, a
  // null camera means no sorting, and empty lists exclude nothing and draw all groups.
  return draw(program, textures, flags, mask, WindingKeepState, nullptr, {}, {}, false);
}

bool GPUModel::draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                    const uint64_t &mask, const WindingType &winding, bool writeStencil) {
  return draw(program, textures, flags, mask, winding, nullptr, {}, {}, writeStencil);
}

bool GPUModel::draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                    const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
                    bool writeStencil) {
  return draw(program, textures, flags, mask, winding, camera, {}, {}, writeStencil);
}

bool GPUModel::draw(ShaderProgram *program, const uint64_t &flags, const uint64_t &mask,
                    const WindingType &winding, bool writeStencil) {
  return draw(program, &TextureManager::Instance(), flags, mask, winding, nullptr, {}, {}, writeStencil);
}

bool GPUModel::drawExclude(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                           const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
                           const QList<int> &excluded) {
  return draw(program, textures, flags, mask, winding, camera, excluded, {}, false);
}

bool GPUModel::drawExclude(ShaderProgram *program, const uint64_t &flags, const uint64_t &mask,
                           const WindingType &winding, const QList<int> &excluded) {
  return draw(program, &TextureManager::Instance(), flags, mask, winding, nullptr, excluded, {}, false);
}

bool GPUModel::drawMaterials(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                             const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
                             const QList<int> &groups) {
  return draw(program, textures, flags, mask, winding, camera, {}, groups, false);
}

bool GPUModel::draw(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                    const uint64_t &mask, const WindingType &winding, const QMatrix4x4 *camera,
                    const QList<int> &excluded, const QList<int> &groups, bool writeStencil) {
  // The simple path takes only flags and mask, so winding, camera, excluded, groups and
  // writeStencil have no effect on a model with FeatureSimpleDraw.
  if (hasFeatureFlags(FeatureSimpleDraw)) return drawSimple(program, textures, flags, mask);
  switch (winding) {
    case WindingNoCulling: glDisable(GL_CULL_FACE); break;
    case WindingCounterClockwise: glEnable(GL_CULL_FACE); glFrontFace(GL_CCW); break;
    case WindingClockwise: glEnable(GL_CULL_FACE); glFrontFace(GL_CW); break;
    default: break;
  }
  bool stencilWasEnabled = false;
  if (writeStencil) {
    stencilWasEnabled = glIsEnabled(GL_STENCIL_TEST);
    glEnable(GL_STENCIL_TEST);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glStencilMask(0xFF);
  }
  // A given list of groups also sets the drawing order. A group named in both lists is left out,
  // and one the model does not have yields no positions.
  const QList<int> order = groups.isEmpty() ? _groups.keys() : groups;
  EnablePrimitiveRestart(&g_fullDrawRestart);
  DrawState state;
  bool result = true;
  QVector<int> commands;
  commands.reserve(1000);
  for (int g : order) {
    if (excluded.contains(g)) continue;
    bool first = true;
    for (int position : _groups.value(g)) {
      const Drawable &d = _drawables[position];
      if (!Selected(d.flags, flags, mask) || d.culledCount >= NumCommands(d)) continue;
      // Each group writes its own number plus one, so group 0 writes 1 and can be told from a
      // stencil buffer cleared to 0. It is set at the group's first drawn drawable and holds for
      // the rest of the group.
      if (writeStencil && first) glStencilFunc(GL_ALWAYS, g + 1, 0xFF);
      first = false;
      // drawMesh() stands left of && so that it still runs after an earlier failure; one failed
      // drawable makes the result false but does not stop the others.
      result = drawMesh(position, commands, state, program, textures, flags, winding, camera) && result;
    }
  }
  // drawMesh() leaves the last textures, object data and buffers bound for the next drawable to
  // reuse, so they are released here, after the last one.
  if (state.textures) state.textures->unbind(program);
  if (state.object) state.object->unbind(program, textures);
  if (writeStencil && !stencilWasEnabled) glDisable(GL_STENCIL_TEST);
  if (state.buffers) state.buffers->unbind();
  return result;
}

bool GPUModel::drawMesh(int position, QVector<int> &commands, DrawState &state, ShaderProgram *program,
                        TextureManager *textures, const uint64_t &flags, const WindingType &winding,
                        const QMatrix4x4 *camera) {
  const Drawable &d = _drawables[position];
  const int n = std::min(NumCommands(d), int(d.commandCulled.size()));
  commands.clear();
  for (int c = 0; c < n; ++c) {
    if (d.commandCulled[c]) continue;
    const int t = d.commandTransforms[c];
    // These two windings draw both orientations in one pass and also accept commands without a
    // transform (t < 0). The face-culled windings drop such commands.
    if (winding == WindingKeepState || winding == WindingNoCulling) {
      if (t >= 0 && isCommandHidden(t)) continue;
      commands.append(c);
    } else if (t >= 0 && !isCommandHidden(t)) {
      // Hidden transforms stay hidden under face-culled windings too.
      const int m = _mirrored[t] ? WindingClockwise : WindingCounterClockwise;
      // A mirroring transform reverses the winding of its triangles, so its commands belong to the
      // clockwise pass and the others to the counter-clockwise one. Drawing a model once with each
      // winding covers both kinds without drawing a command twice.
      if (m == winding) commands.append(c);
    }
  }
  if ((flags & DrawableTransparent) && camera) {
    const QMatrix4x4 inverse = camera->inverted();
    const QVector3D eye = -inverse.column(3).toVector3D();
    QVector<QPair<float, int>> keyed;
    keyed.reserve(commands.size());
    for (int c : std::as_const(commands)) {
      const int b = d.commandBoxes[c], t = d.commandTransforms[c];
      float key = 1e30f;
      if (b >= 0 && t >= 0) {
        const QVector3D p = _worldTransforms[t].inverted().map(eye);
        const BoundingBox &box = _boxes[b];
        const QVector3D q(std::clamp(p.x(), box.lower[0], box.upper[0]),
                          std::clamp(p.y(), box.lower[1], box.upper[1]),
                          std::clamp(p.z(), box.lower[2], box.upper[2]));
        // q is the point of the box nearest to p, so the key is the distance to the box, or 0 when
        // p lies inside it. Commands without a box or transform keep 1e30 and sort last.
        key = (p - q).length();
      }
      keyed.append({key, c});
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const QPair<float, int> &a, const QPair<float, int> &b) { return a.first < b.first; });
    for (int i = 0; i < keyed.size(); ++i) commands[i] = keyed[i].second;
  }
  return drawMesh(position, &commands, state, program, textures);
}

// Binds only what differs from the drawable before, as recorded in state, then draws. A null
// command list means that no selection by culling, hiding or winding is passed on.
bool GPUModel::drawMesh(int position, const QVector<int> *commands, DrawState &state,
                        ShaderProgram *program, TextureManager *textures) {
  const Drawable &d = _drawables[position];
  bool rebindTextures = false;
  if (d.materialData) {
    d.materialData->bind(program, textures);
    rebindTextures = true;
  }
  // Object data stays bound across neighbouring drawables that share it, while material data is
  // bound and unbound for each drawable. The old object is unbound before the new one is bound.
  if (d.objectData != state.object) {
    if (state.object) state.object->unbind(program, textures);
    state.object = d.objectData;
    if (state.object) {
      state.object->bind(program, textures);
      rebindTextures = true;
    }
  }
  if (rebindTextures || state.textures != textures) {
    if (state.textures) state.textures->unbind(program);
    state.textures = textures;
    if (textures) textures->bind(program);
  }
  if (d.buffers && d.buffers != state.buffers) {
    if (d.buffers->rebind(state.buffers)) state.buffers = d.buffers;
  }
  bool outcome = true;
  if (state.buffers) {
    VertexArrayObject *vao = state.buffers->VAO().data();
    // The program's arrays are set up again only when the vertex array object changes, so a run of
    // drawables sharing one pays for it once.
    if (vao != state.vao) {
      state.vao = vao;
      if (vao) vao->enableShaderProgramArrays(program);
    }
    outcome = state.buffers->draw(program, commands);
  }
  if (d.materialData) d.materialData->unbind(program, textures);
  return outcome;
}

bool GPUModel::drawSimple(ShaderProgram *program, TextureManager *textures, const uint64_t &flags,
                          const uint64_t &mask) {
  EnablePrimitiveRestart(&g_simpleDrawRestart);
  DrawState state;
  bool result = true;
  for (auto it = _groups.cbegin(); it != _groups.cend(); ++it) {
    for (int position : it.value()) {
      // Flags and mask count only with FeatureFlagFilter; without it the drawables of all groups
      // are drawn. Culling results are not consulted on this path.
      if (hasFeatureFlags(FeatureFlagFilter) && !Selected(_drawables[position].flags, flags, mask)) continue;
      result = drawMesh(position, nullptr, state, program, textures) && result;
    }
  }
  if (state.textures) state.textures->unbind(program);
  if (state.object) state.object->unbind(program, textures);
  if (state.buffers) state.buffers->unbind();
  return result;
}

}  // namespace Velmont::Pyx
