// A GPU model of one drawable made from triangle arrays, for the tests and
// benchmarks of the passes that draw a scene (header only, so that the
// benchmarks use it without the test framework).
#ifndef PYXRENDERPASSES_TESTS_PASSMODEL_H
#define PYXRENDERPASSES_TESTS_PASSMODEL_H

#include <memory>
#include <vector>

#include <QSharedPointer>

#include <pyx/gl/drawbuffers.h>
#include <pyx/gl/glutilities.h>
#include <pyx/gl/gpumodel.h>
#include <pyx/gl/instancedata.h>
#include <pyx/gl/opengldevicecontext.h>

// One drawable of the given flags from positions ("va_Vertex", three
// floats each) and triangle indices, one draw command per entry of
// commands (index counts, in order), each with its box and all under one
// identity transform; its object data is a collection of the plan.
inline std::unique_ptr<Velmont::Pyx::GPUModel> TriangleModel(
    const std::vector<float> &positions, const std::vector<unsigned> &indices,
    const std::vector<unsigned> &commands,
    const std::vector<Velmont::Pyx::GPUModel::BoundingBox> &boxes,
    Velmont::Pyx::InstanceDataPlan *plan, uint64_t flags) {
  using namespace Velmont::Pyx;
  QSharedPointer<OpenGLDeviceContext> device = OpenGLDeviceContext::current();
  QSharedPointer<BufferObject> vbo = device->newBuffer();
  vbo->setTarget(GL_ARRAY_BUFFER);
  {
    AutoBinder bound(vbo.data());
    vbo->upload(positions.data(), int(positions.size()), GL_STATIC_DRAW);
  }
  QSharedPointer<VertexArrayObject> vao = device->newVAO();
  vao->upload("va_Vertex", vbo, 3, GL_FLOAT);
  QSharedPointer<BufferObject> index = device->newBuffer();
  index->setTarget(GL_ELEMENT_ARRAY_BUFFER);
  {
    AutoBinder bound(index.data());
    index->uploadGLuintData(indices.data(), int(indices.size()), GL_STATIC_DRAW);
  }
  auto *buffers = new DrawBuffers();
  buffers->setVAO(vao);
  buffers->setIndexedDraw(index, int(indices.size()), GL_UNSIGNED_INT);
  buffers->setPrimitiveType(GL_TRIANGLES);
  std::vector<DrawElementsIndirectCommand> draws;
  unsigned first = 0;
  for (unsigned count : commands) {
    draws.push_back({count, 1, first, 0, 0});
    first += count;
  }
  buffers->setDrawElementsIndirectCommands(draws.data(), int(draws.size()));
  auto model = std::make_unique<GPUModel>();
  model->loadBoundingBoxes(boxes.data(), int(boxes.size()));
  const int n = int(commands.size());
  const int id = model->add(buffers, 0, nullptr, new InstanceDataCollection(plan, size_t(n)), flags);
  const int t = model->addTransform(-1, QMatrix4x4());
  for (int c = 0; c < n; c++) {
    model->useTransform(id, c, t);
    model->useBoundingBox(id, c, c);
  }
  model->updateTransforms();
  return model;
}

#endif
