// The graph-file reader on small documents, one row per case: clear and
// blend spellings, include order around CDATA, stage types, missing
// includes, connectors with three parts or no node part, connections to
// undeclared ports or to children read later, names that are no child,
// unknown root elements when reading and registering, and a group's own
// ports joined by name to the renderer's parameters and outputs.
#include <QBuffer>

#include <pyx/renderer.h>
#include <pyx/renderpasses/shaderrenderpass.h>
#include <pyx/shaders/noderegistry.h>
#include <pyx/shaders/xmlgraphreader.h>

using namespace Velmont::Pyx;

namespace {

const char *T = "Pyx_PyxTexture*_";

// What a reader leaves behind, copied out because the reader and its buffer end with ReadDocument.
// The initial result of -1 differs from the 0 that readNodes() returns when it builds nothing.
struct Read {
  int result = -1;
  bool error = false;
  qint64 line = 0;
  QString message;
};

Read ReadDocument(Renderer &renderer, NodeRegistry *registry, const QByteArray &text) {
  QBuffer buffer;
  // The data has to be set before the buffer is opened, since QBuffer ignores setData() while it
  // is open.
  buffer.setData(text);
  buffer.open(QIODevice::ReadOnly);
  XMLGraphReader reader(&renderer, registry);
  reader.setDevice(&buffer);
  Read r;
  r.result = reader.readNodes();
  r.error = reader.hasError();
  // The line where the reader stopped. It says something about the document only when there was an
  // error, so the table test compares it only then.
  r.line = reader.lineNumber();
  r.message = reader.errorString();
  return r;
}

// Every edge as "source.port -> dest.port" with the kind, the root named
// "root".
std::vector<std::string> Edges(const Graph *g) {
  std::vector<std::string> edges;
  auto name = [g](int node) {
    return node == Graph::kRootNodeRef ? std::string("root") : g->nodeName(node).toStdString();
  };
  for (int i = 0; i < g->numEdgesGlobal(); i++) {
    const int e = g->getEdgeGlobal(i);
    // The global range can hold indexes that are no longer valid edges; their ends must not be
    // looked up.
    if (!g->isValidEdge(e)) continue;
    const int s = g->edgeSourceNode(e), d = g->edgeDestNode(e);
    const char *kind = g->isRegularEdge(e) ? "" : g->isDownEdge(e) ? "down " : "up ";
    // A down edge leaves a parent through one of the parent's inputs, so its source port is named
    // from the inputs. For the other kinds the source is an output.
    const std::string sp = g->isDownEdge(e) ? g->inputName(s, g->edgeSourceIndex(e)).toStdString()
                                            : g->outputName(s, g->edgeSourceIndex(e)).toStdString();
    // The mirror case: an up edge arrives at an output of the parent. So "down g.blur_radius ->
    // a.blur_radius" takes both names from inputs, and an up edge takes both from outputs.
    const std::string dp = g->isUpEdge(e) ? g->outputName(d, g->edgeDestIndex(e)).toStdString()
                                          : g->inputName(d, g->edgeDestIndex(e)).toStdString();
    edges.push_back(std::string(kind) + name(s) + "." + sp + " -> " + name(d) + "." + dp);
  }
  return edges;
}

// A pass with one texture input and one output, plus whatever body adds. It takes exactly one
// line, newline included, and the line numbers expected in the error table count on that.
QByteArray Pass(const char *name, const char *body = "") {
  return QByteArray("<render-pass name=\"") + name + "\"><input name=\"Pyx_PyxTexture*_Input\"/>"
         "<output name=\"Pyx_PyxTexture*_Output\"/>" + body + "</render-pass>\n";
}

}  // namespace

// First the attributes on their own, one small document per row, then one long document that mixes
// what the reader must assemble, replace or skip.
TEST(XMLGraphReader, RenderPassAttributesAndStages) {
  NodeRegistry registry;
  registry.registerFunction("f.one", "float one() { return 1.0; }");
  registry.registerFunction("f.two", "float two() { return 2.0; }");
  // Values are matched exactly and in lower case. Only "false" turns clearing off, so "False" and
  // "no" leave it on, and "OVER" falls back to no blending without an error.
  struct Row {
    const char *attributes;
    bool clear;
    ShaderRenderPass::BlendMode blend;
  } rows[] = {
      {"", true, ShaderRenderPass::NoBlend},
      {" clear=\"false\"", false, ShaderRenderPass::NoBlend},
      {" clear=\"False\"", true, ShaderRenderPass::NoBlend},
      {" clear=\"no\" blend=\"over\"", true, ShaderRenderPass::BlendOver},
      {" blend=\"add\"", true, ShaderRenderPass::BlendAdd},
      {" blend=\"OVER\"", true, ShaderRenderPass::NoBlend},
  };
  for (const Row &row : rows) {
    Renderer renderer;
    const Read r = ReadDocument(renderer, &registry,
                                QByteArray("<render-pass name=\"p\"") + row.attributes + "/>");
    SCOPED_TRACE(row.attributes);
    ASSERT_FALSE(r.error);
    auto *pass = dynamic_cast<ShaderRenderPass *>(renderer.renderPass(r.result));
    ASSERT_NE(pass, nullptr);
    EXPECT_EQ(pass->clear(), row.clear);
    EXPECT_EQ(pass->blend(), row.blend);
  }

  Renderer renderer;
  // Taken from a fresh pass and compared later, to show that the stage with the unknown name has
  // not touched the vertex shader.
  const QString defaultVertex = ShaderRenderPass().vertexShaderSource();
  const Read r = ReadDocument(renderer, &registry,
      "<!-- a comment first --><render-pass name=\"p\">\n"
      "<input name=\"x\"/><input name=\"x\"/><output name=\"o\"/>\n"
      "<shader type=\"fragment\">\n  <include source=\"f.one\"/> <!-- between -->\n  <include source=\"f.two\"/>\n"
      "  <![CDATA[void main() {}]]>\n</shader>\n"
      "<shader type=\"tessellation-control\">A</shader><shader type=\"geometry\">G1</shader>"
      "<shader type=\"geometry\">G2</shader><shader type=\"Vertex\">V</shader>"
      "<parameter name=\"n\" id=\"x\"><choice name=\"a\" value=\"0\"><deep/></choice></parameter>"
      "<unknown><render-pass name=\"inner\"/></unknown>\n"
      "</render-pass>");
  ASSERT_FALSE(r.error) << r.message.toStdString();
  auto *pass = dynamic_cast<ShaderRenderPass *>(renderer.renderPass(r.result));
  ASSERT_NE(pass, nullptr);
  // Includes and text are joined in document order with their white space kept. The blank after
  // the first function is the one before the XML comment: the comment itself vanishes, while the
  // line break and indent after it stay.
  EXPECT_EQ(pass->fragmentShaderSource(),
            QStringLiteral("#version 150\n  float one() { return 1.0; } \n  float two() { return 2.0; }\n"
                           "  void main() {}\n"));
  // The version line is put directly before the element's text. No line break is added, so "A"
  // follows 400 at once; shader files normally begin with a break of their own. Tessellation
  // stages get version 400, the others here 150.
  EXPECT_EQ(pass->tessellationControlShaderSource(), QStringLiteral("#version 400A"));
  // A second element for the same stage replaces the first: G1 is gone, not joined with G2.
  EXPECT_EQ(pass->geometryShaderSource(), QStringLiteral("#version 150G2"));
  EXPECT_EQ(pass->vertexShaderSource(), defaultVertex);  // "Vertex" is no stage name
  const Graph *g = renderer.getGraph();
  // Index 0 is the viewport and 1 and 2 are the two inputs named "x". The parameter element, which
  // refers to "x", adds no port.
  EXPECT_EQ(g->numInputs(r.result), 3);  // the viewport and "x" twice
  EXPECT_EQ(g->inputName(r.result, 2), QStringLiteral("x"));
  EXPECT_EQ(g->numNodes(Graph::kRootNodeRef), 1);  // nothing read from the skipped element
}

TEST(XMLGraphReader, ErrorsNameTheirCause) {
  NodeRegistry registry;
  const QByteArray header = QByteArray("<group name=\"g\"><input name=\"") + T + "Input\"/><output name=\"" + T +
                            "Output\"/>\n";
  // After its elements, a group's own output joins the root's output of
  // that name, unless a child feeds it.
  const std::string kJoined = "up g.Pyx_PyxTexture*_Output -> root.Pyx_PyxTexture*_Output";
  struct Row {
    const char *what;
    QByteArray document;
    // 0 means that the document must be read without an error; the message is then not compared.
    qint64 line;
    const char *message;
    // The edges expected whether or not reading failed. After an error in a group the join to the
    // root is still made, so those rows keep that one edge while the failed connection leaves
    // none.
    std::vector<std::string> edges;
  } rows[] = {
      {"unknown include", "<render-pass name=\"p\"><shader type=\"fragment\">\nx\n<include source=\"f.none\"/></shader></render-pass>",
       3, "Include file 'f.none' not found.", {}},
      {"unknown root", "<?xml version=\"1.0\"?>\n<graph/>", 2, "The file is not a Tambor graph file.", {}},
      {"three-part connector is ignored",
       header + Pass("a") + Pass("b") + "<connect src=\"x.a.Pyx_PyxTexture*_Output\" dst=\"b.Pyx_PyxTexture*_Input\"/>\n"
                "<connect src=\"a.Pyx_PyxTexture*_Output\" dst=\"b.Pyx_PyxTexture*_Input\"/></group>",
       0, "", {"a.Pyx_PyxTexture*_Output -> b.Pyx_PyxTexture*_Input", kJoined}},
      {"connect-down from an undeclared group input",
       header + Pass("a") + "<connect-down src=\"Pyx_PyxTexture*_Depth\" dst=\"a.Pyx_PyxTexture*_Input\"/>\n</group>",
       3, "Input Pyx_PyxTexture*_Depth does not exist in node ", {kJoined}},
      {"connection before its node",
       header + "<connect-up src=\"a.Pyx_PyxTexture*_Output\" dst=\"Pyx_PyxTexture*_Output\"/>\n" + Pass("a") + "</group>",
       2, "Node a does not exist", {kJoined}},
      {"output the child lacks",
       header + Pass("a") + Pass("b") + "<connect src=\"a.Pyx_QRect_Viewport\" dst=\"b.Pyx_PyxTexture*_Input\"/></group>",
       4, "Output Pyx_QRect_Viewport does not exist in node a", {kJoined}},
      {"group output the group lacks",
       header + Pass("a") + "<connect-up src=\"a.Pyx_PyxTexture*_Output\" dst=\"Pyx_PyxTexture*_Depth\"/></group>",
       3, "Output Pyx_PyxTexture*_Depth does not exist in node ", {kJoined}},
      // The group's own port as a connector passes the check but is no
      // child: no edge, in particular none to the root.
      {"connect with an empty node part",
       header + Pass("a") + "<connect src=\"" + T + "Output\" dst=\"a.Pyx_PyxTexture*_Input\"/>"
                "<connect-down-by-name node=\"nobody\"/><connect-up-by-name node=\"\"/></group>",
       0, "", {kJoined}},
      {"by-name joins and the group joined to the root",
       header + "<input name=\"blur_radius\"/>" + Pass("a", "<input name=\"blur_radius\"/>") +
           "<connect-down-by-name node=\"a\"/><connect-up-by-name node=\"a\"/></group>",
       0, "",
       {"down g.Pyx_PyxTexture*_Input -> a.Pyx_PyxTexture*_Input", "down g.blur_radius -> a.blur_radius",
        "up a.Pyx_PyxTexture*_Output -> g.Pyx_PyxTexture*_Output", "down root.blur_radius -> g.blur_radius",
        "up g.Pyx_PyxTexture*_Output -> root.Pyx_PyxTexture*_Output"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Renderer renderer;
    // The renderer's ports must exist before reading, because the group is joined to them by name
    // at its end. Only the last row declares blur_radius on the group, so only there does the edge
    // from root.blur_radius appear; the group's texture input has no counterpart at the root and
    // stays unconnected.
    renderer.addParameter("blur_radius", QVariant(4.0));
    renderer.addOutput(QString(T) + "Output");
    const Read r = ReadDocument(renderer, &registry, row.document);
    EXPECT_EQ(r.error, row.line != 0);
    if (row.line) {
      EXPECT_EQ(r.line, row.line);
      EXPECT_EQ(r.message.toStdString(), row.message);
    }
    EXPECT_EQ(Edges(renderer.getGraph()), row.edges);
  }
  // The pass of a failed include is added all the same.
  Renderer renderer;
  // The first row once more, now for the shader that was left behind.
  const Read r = ReadDocument(renderer, &registry, rows[0].document);
  ASSERT_GT(r.result, 0);
  auto *pass = dynamic_cast<ShaderRenderPass *>(renderer.renderPass(r.result));
  ASSERT_NE(pass, nullptr);
  // The text ahead of the failed include is kept, the line breaks around "x" included, and nothing
  // stands in for the missing function.
  EXPECT_EQ(pass->fragmentShaderSource(), QStringLiteral("#version 150\nx\n"));
}

// Registering looks at the top element and its attributes and leaves the content alone, in
// contrast to readNodes(), which builds the graph.
TEST(XMLGraphReader, RegistrationStopsAtTheTopElement) {
  NodeRegistry registry;
  // The count is taken as a difference, so the test does not depend on the size of the built-in
  // library.
  const int before = registry.nodes().size();
  struct Row {
    QByteArray document;
    bool error;
  } rows[] = {
      {"<function id=\"f.x\">\n  text  \n</function>", false},
      {"<render-pass name=\"R\" id=\"x.r\" description=\"d\"><shader type=\"fragment\"><include source=\"none\"/></shader></render-pass>", false},
      {"<effect id=\"x.e\"/>", true},
  };
  for (const Row &row : rows) {
    QBuffer buffer;
    buffer.setData(row.document);
    buffer.open(QIODevice::ReadOnly);
    // Registration needs no renderer, since it builds no nodes.
    XMLGraphReader reader(nullptr, &registry);
    reader.setDevice(&buffer);
    // The path need not exist: the text comes from the buffer, and a factory opens its file only
    // when it creates a node.
    reader.registerNodes("/nowhere/file.xml");
    // The second row includes a function nobody registered and must still pass, because includes
    // are resolved when the effect is built. The third fails on its root element.
    EXPECT_EQ(reader.hasError(), row.error) << row.document.toStdString();
  }
  EXPECT_EQ(registry.findFunction("f.x"), QStringLiteral("text"));
  ASSERT_NE(registry.findNode("x.r"), nullptr);
  EXPECT_EQ(registry.findNode("x.r")->displayName(), QStringLiteral("R"));
  EXPECT_EQ(registry.findNode("x.r")->description(), QStringLiteral("d"));
  // One more factory, from the render pass. The function is kept apart from the nodes, and the
  // rejected element adds nothing.
  EXPECT_EQ(registry.nodes().size(), before + 1);
  // Without a renderer, reading builds nothing.
  QBuffer buffer;
  buffer.setData("<render-pass name=\"p\"/>");
  buffer.open(QIODevice::ReadOnly);
  XMLGraphReader reader(nullptr, &registry);
  reader.setDevice(&buffer);
  EXPECT_EQ(reader.readNodes(), 0);
}
