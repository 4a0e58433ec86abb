// The node registry: the built-in library as Python's xml.etree reads its
// files (checked against the tables of the library's identifiers, names,
// kinds and ports), as nodes() lists it and as create() builds it; every
// file through xmllint and every shader as the reader assembles it (and
// the generic pass's own stages) through glslangValidator; plug-in folders
// that replace, order and fail; effects that include themselves.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <pyx/renderer.h>
#include <pyx/renderpasses/shaderrenderpass.h>
#include <pyx/shaders/noderegistry.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Root of the source tree, taken from the environment at each call. With ORVAN_SOURCE_DIR unset
// the result is empty and the paths built on it start at "/pyx/shaders", so the tests that read
// the library's files need the variable set.
QString SourceDir() { return QString::fromLocal8Bit(qgetenv("ORVAN_SOURCE_DIR")); }

// Reads every effect file with xml.etree and checks what it finds against
// the library's table; prints, per file in identifier order, the
// identifier, display name, kind, inputs and outputs as JSON.
const char kEffects[] = R"(
import sys, os, json, xml.etree.ElementTree as ET
T, V = "Pyx_PyxTexture*_", "Pyx_QRect_Viewport"
t = lambda *n: [T + x for x in n]
table = {
 "BilateralFilter.xml": ("velmont.bilateral-filter", "Bilateral Filter", "group", [V] + t("Input", "Depth") + ["blur_radius"], t("Output")),
 "Blend.xml": ("velmont.merge", "Merge", "render-pass", t("InputA", "InputB") + ["blend_mode"], t("Output")),
 "Bloom.xml": ("velmont.bloom", "Bloom", "group", t("Input") + ["blur_radius", "glow_threshold", "glow_amount"], t("Output")),
 "Checkerboard.xml": ("velmont.checkerboard", "Checkerboard", "render-pass", [V, "check_size"], t("Output")),
 "ColorCorrect.xml": ("velmont.color-correct", "Color Correct", "render-pass", t("Input") + ["uSlope", "uOffset", "uPower", "uHue", "uSaturation", "uContrast"], t("Output")),
 "Colorwheel.xml": ("velmont.colorwheel", "Colorwheel", "render-pass", [V], t("Output")),
 "ContactSheet.xml": ("velmont.contact-sheet", "ContactSheet", "render-pass", t("InputA", "InputB", "InputC"), t("Output")),
 "Defocus.xml": ("velmont.defocus", "Defocus", "render-pass", t("Input", "Depth") + ["uFocus", "uFocusDistance", "uFocusDepth"], t("Output")),
 "EdgeDetectColor.xml": ("velmont.edge-detect-color", "EdgeDetectColor", "render-pass", t("Input"), t("Output")),
 "EdgeDetectMono.xml": ("velmont.edge-detect-mono", "EdgeDetectMono", "render-pass", t("Input"), t("Output")),
 "Emboss.xml": ("velmont.emboss", "Emboss", "render-pass", t("Input"), t("Output")),
 "FastGaussianBlur.xml": ("velmont.fast-gaussian-blur", "Fast Gaussian Blur", "group", [V] + t("Input") + ["blur_radius"], t("Output")),
 "Gamma.xml": ("velmont.gamma", "Gamma", "render-pass", t("Input") + ["gamma"], t("Output")),
 "GaussianBlur.xml": ("velmont.gaussian-blur", "Gaussian Blur", "group", [V] + t("Input") + ["blur_radius"], t("Output")),
 "GaussianHBlur.xml": ("velmont.gaussian-h-blur", "Gaussian H Blur", "render-pass", [V] + t("Input") + ["blur_radius"], t("Output")),
 "GaussianVBlur.xml": ("velmont.gaussian-v-blur", "Gaussian V Blur", "render-pass", [V] + t("Input") + ["blur_radius"], t("Output")),
 "Invert.xml": ("velmont.invert", "Invert", "render-pass", t("Input"), t("Output")),
 "Lens.xml": ("lens-distort", "Lens", "render-pass", t("Input") + ["uLensDistortion", "uLensBlur", "uLensDispersion"], t("Output")),
 "LinearToSRGB.xml": ("velmont.linear-to-srgb", "LinearToSRGB", "render-pass", t("Input"), t("Output")),
 "Monochrome.xml": ("velmont.monochrome", "Monochrome", "render-pass", t("Input"), t("Output")),
 "Pixellate.xml": ("velmont.pixellate", "Pixellate", "render-pass", t("Input") + ["pixel_size"], t("Output")),
 "Posterize.xml": ("velmont.posterize", "Posterize", "render-pass", t("Input") + ["uLevels"], t("Output")),
 "PostProcessing.xml": ("velmont.post-processing", "Color Correct", "render-pass", t("Input") + ["uSlope", "uOffset", "uPower", "uHue", "uSaturation", "uContrast", "gamma"], t("Output")),
 "Sharpen.xml": ("velmont.sharpen", "Sharpen", "render-pass", t("Input"), t("Output")),
 "Split.xml": ("velmont.splitRGB", "Split", "render-pass", t("Input"), t("OutputR", "OutputG", "OutputB")),
 "Threshold.xml": ("velmont.threshold", "Threshold", "render-pass", t("Input") + ["threshold"], t("Output")),
 "Tint.xml": ("velmont.tint", "Tint", "render-pass", t("Input") + ["tint_color"], t("Output")),
 "Vignette.xml": ("velmont.vignette", "Vignette", "render-pass", t("Input") + ["uCentre", "uRadius", "uSoftness", "uAspect", "uRoundness", "uColour", "uOpacity"], t("Output")),
}
functions = {"BilateralFilter.xml": "velmont.bilateral-filter", "GaussianBlur.xml": "velmont.gaussian-blur",
             "HSV.xml": "velmont.HSV", "Luma.xml": "velmont.luma", "Premultiply.xml": "velmont.premultiply"}
root = sys.stdin.read().strip()
nodes = os.path.join(root, "Nodes")
assert sorted(os.listdir(nodes)) == sorted(table), sorted(os.listdir(nodes))
out = []
for name, want in table.items():
    e = ET.parse(os.path.join(nodes, name)).getroot()
    got = (e.get("id"), e.get("name"), e.tag, [i.get("name") for i in e.findall("input")],
           [o.get("name") for o in e.findall("output")])
    assert got == want, (name, got, want)
    assert e.get("description") is None and e.get("clear") is None and e.get("blend") is None
    assert all(s.get("type") == "fragment" for s in e.iter("shader"))
    out.append({"id": got[0], "name": got[1], "kind": got[2], "inputs": got[3], "outputs": got[4]})
fdir = os.path.join(root, "Functions")
assert sorted(os.listdir(fdir)) == sorted(functions)
for name, ident in functions.items():
    e = ET.parse(os.path.join(fdir, name)).getroot()
    assert e.tag == "function" and e.get("id") == ident, name
    if ident == "velmont.luma":
        out.append({"luma": e.text.strip()})
# identifiers in UTF-16 code-unit order (ASCII here)
out[:-1] = sorted(out[:-1], key=lambda d: d["id"])
print(json.dumps(out))
)";

// Turns a JSON array into a string list in the same order. A missing key or a value that is no
// array gives an empty list, which then fails the comparison for an effect that has ports.
QStringList Strings(const QJsonValue &v) {
  QStringList list;
  for (const QJsonValue &e : v.toArray()) list.append(e.toString());
  return list;
}

// Input names by port index. The order is kept because the tests compare whole lists, so a port
// that moves fails just as a port that is missing does. A name declared twice appears twice.
QStringList Inputs(const Graph *g, int node) {
  QStringList names;
  for (int i = 0; i < g->numInputs(node); i++) names.append(g->inputName(node, i));
  return names;
}

// The same for outputs; Split is the built-in effect where order matters here, with OutputR,
// OutputG and OutputB.
QStringList Outputs(const Graph *g, int node) {
  QStringList names;
  for (int i = 0; i < g->numOutputs(node); i++) names.append(g->outputName(node, i));
  return names;
}

// Replaces the file's content and reports success only if it opened and took the full byte count.
// The file is closed when f goes out of scope, before the caller hands the path to a scan or a
// validator.
bool WriteFile(const QString &path, const QByteArray &text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Every render pass at or below node.
void CollectPasses(Renderer &r, int node, std::vector<ShaderRenderPass *> &out) {
  // The cast gives null for the root and for groups, which have no render pass of their own, so
  // nothing is added for them and the walk goes on to their children.
  if (auto *p = dynamic_cast<ShaderRenderPass *>(r.renderPass(node))) out.push_back(p);
  // Passes are collected parent first and then child by child, to whatever depth groups are
  // nested. The pointers in out are borrowed from the renderer, so it must outlive the vector's
  // use.
  for (int i = 0; i < r.getGraph()->numNodes(node); i++) CollectPasses(r, r.getGraph()->getNode(i, node), out);
}

// glslangValidator over the files at once; its report when any fails.
std::string Validate(const QStringList &paths, const QString &log) {
  // The validator takes the shader stage from the file extension, which is why callers name their
  // files .frag and .vert. Standard output is redirected first and standard error joined to it, so
  // both end up in the log.
  const std::string cmd = "glslangValidator " + paths.join(' ').toStdString() + " > " +
                          log.toStdString() + " 2>&1";
  // An exit status of zero becomes the empty string, which lets the test compare with "" and have
  // the validator's report printed as the difference when a shader does not compile.
  if (system(cmd.c_str()) == 0) return "";
  QFile f(log);
  // A log that can't be opened gives a fixed text in place of an empty one, so the failure still
  // shows.
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "no report";
}

}  // namespace

// Compares two independent readings of the same files: the Python script checks the XML against
// its table and prints what it found, then each factory is checked against that output, first by
// its own data and then by the graph node it builds.
TEST(NodeRegistry, BuiltInLibraryMatchesItsFilesAndTables) {
  // The script gets the library's folder on standard input. If its output is no valid JSON, for
  // example because an assertion stopped it before the print, the parsed array is empty and the
  // size check below ends the test.
  const QJsonArray effects =
      QJsonDocument::fromJson(QByteArray::fromStdString(
                                  RunPython(kEffects, (SourceDir() + "/pyx/shaders").toStdString())))
          .array();
  // 28 effects plus one entry with the text of the luma function, which the script keeps last by
  // leaving it out of the sort. The check is fatal because the entries are reached by fixed index
  // afterwards.
  ASSERT_EQ(effects.size(), 29);
  NodeRegistry registry;
  const QList<NodeFactory *> nodes = registry.nodes();
  ASSERT_EQ(nodes.size(), 28);
  // The list is ordered by identifier and not by file name: Lens.xml sits in the middle of the
  // folder, but "lens-distort" sorts before everything that starts with "velmont.".
  EXPECT_EQ(nodes.first()->identifier(), QStringLiteral("lens-distort"));
  Renderer renderer;
  // Entry i and factory i belong together because the script sorts by identifier as nodes() does.
  // A change to the order of nodes() therefore shows up here as a run of mismatched identifiers.
  for (int i = 0; i < 28; i++) {
    const QJsonObject e = effects[i].toObject();
    SCOPED_TRACE(e["id"].toString().toStdString());
    NodeFactory *f = nodes[i];
    EXPECT_EQ(f->identifier(), e["id"].toString());
    EXPECT_EQ(f->displayName(), e["name"].toString());
    EXPECT_TRUE(f->description().isEmpty());
    EXPECT_EQ(registry.findNode(f->identifier()), f);
    MessageCapture capture;
    // All effects are built into one renderer, so the root fills up as the loop runs and each
    // effect must build correctly beside the earlier ones.
    const int node = f->create(&renderer, Graph::kRootNodeRef);
    ASSERT_GT(node, 0);
    const Graph *g = renderer.getGraph();
    EXPECT_EQ(g->parentNode(node), Graph::kRootNodeRef);
    // Node names need not be unique under one parent: velmont.color-correct and
    // velmont.post-processing are both displayed as "Color Correct", and both nodes must keep that
    // name unchanged.
    EXPECT_EQ(g->nodeName(node), e["name"].toString());
    QStringList inputs = Strings(e["inputs"]);
    // A render pass starts with the generic pass's own viewport input.
    if (e["kind"].toString() == "render-pass") inputs.prepend(QStringLiteral("Pyx_QRect_Viewport"));
    // Ports with equal names are not merged. Checkerboard declares a viewport itself, so its pass
    // is expected to list Pyx_QRect_Viewport, Pyx_QRect_Viewport, check_size, while a group such
    // as Bloom has just the inputs its file declares.
    EXPECT_EQ(Inputs(g, node), inputs);
    EXPECT_EQ(Outputs(g, node), Strings(e["outputs"]));
    // A group has a graph node but no render pass, so the lookup must give null for it.
    EXPECT_EQ(renderer.renderPass(node) != nullptr, e["kind"].toString() == "render-pass");
  }
  // The script strips the text of the function element before printing it, so equality here also
  // means that the registry holds the text without the surrounding white space.
  EXPECT_EQ(registry.findFunction(QStringLiteral("velmont.luma")), effects[28].toObject()["luma"].toString());
  // Null, and not merely empty, is what tells an unknown function from one registered with an
  // empty body.
  EXPECT_TRUE(registry.findFunction(QStringLiteral("velmont.none")).isNull());
  EXPECT_EQ(registry.findNode(QStringLiteral("velmont.none")), nullptr);
  // A copy shares the factories.
  NodeRegistry copy = registry;
  // The comparison is of pointers: both registries must hand out the very same factory object, not
  // an equal one.
  EXPECT_EQ(copy.findNode(QStringLiteral("velmont.bloom")), registry.findNode(QStringLiteral("velmont.bloom")));
}

TEST(NodeRegistry, EveryFilePassesXmllintAndEveryShaderGlslang) {
  const QString root = SourceDir() + "/pyx/shaders";
  // The shell expands the two patterns. Without a validation option xmllint checks that the files
  // are well-formed XML; the names and attributes in them are covered by the previous test.
  const std::string lint = "xmllint --noout " + root.toStdString() + "/Functions/*.xml " +
                           root.toStdString() + "/Nodes/*.xml";
  EXPECT_EQ(system(lint.c_str()), 0);

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  NodeRegistry registry;
  Renderer renderer;
  // The returned references are not looked at here. An effect that failed to build would leave its
  // passes out, and the count below would catch it.
  for (NodeFactory *f : registry.nodes()) f->create(&renderer, Graph::kRootNodeRef);
  std::vector<ShaderRenderPass *> passes;
  CollectPasses(renderer, Graph::kRootNodeRef, passes);
  // Counted before the generic pass is added, so the total covers the library alone. A new effect
  // changes the first number, a new stage inside a group the second.
  EXPECT_EQ(passes.size(), 24u + 10);  // 24 effects are passes; the 4 groups hold 10
  // A default-constructed pass carries the stages used where a file gives none. It lives on the
  // stack beside the renderer's passes, and the vector holds a plain pointer to it.
  ShaderRenderPass generic;
  passes.push_back(&generic);
  QStringList files;
  int n = 0;
  for (ShaderRenderPass *p : passes) {
    // Both stages of a pass share its number, s0.frag and s0.vert for the first, so a name in the
    // validator's report leads back to one pass.
    const QString frag = dir.filePath(QString("s%1.frag").arg(n)), vert = dir.filePath(QString("s%1.vert").arg(n));
    n++;
    ASSERT_TRUE(WriteFile(frag, p->fragmentShaderSource().toUtf8()));
    ASSERT_TRUE(WriteFile(vert, p->vertexShaderSource().toUtf8()));
    // GLSL allows nothing but white space and comments ahead of #version, so the line has to come
    // from the assembly of the source and stand before any included function.
    EXPECT_TRUE(p->fragmentShaderSource().startsWith("#version 150\n"));
    files << frag << vert;
  }
  // One run covers the 35 passes, 70 files in all. The log goes into the same temporary folder and
  // disappears with it.
  EXPECT_EQ(Validate(files, dir.filePath("log")), "");
}

// Scans one folder holding a replacement for a built-in effect, two files with the same
// identifier, a file with a wrong root element, a replacement function and two files that must be
// passed over, then checks the messages, the registry and what the factories build.
TEST(NodeRegistry, PluginFoldersReplaceOrderAndReport) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray tint =
      "<render-pass name=\"My Tint\" id=\"velmont.tint\" description=\"mine\">"
      "<output name=\"Pyx_PyxTexture*_Output\"/></render-pass>";
  // The extension is in capitals on purpose: it must match without regard to case.
  ASSERT_TRUE(WriteFile(dir.filePath("tint.XML"), tint));
  // Both files claim x.same. Files are scanned in name order and a later registration replaces an
  // earlier one, so beta.xml has to win over Alpha.xml.
  ASSERT_TRUE(WriteFile(dir.filePath("Alpha.xml"), "<render-pass name=\"first\" id=\"x.same\"/>"));
  ASSERT_TRUE(WriteFile(dir.filePath("beta.xml"), "<render-pass name=\"second\" id=\"x.same\"/>"));
  ASSERT_TRUE(WriteFile(dir.filePath("bad.xml"), "<?xml version=\"1.0\"?>\n\n<effect id=\"x.bad\"/>"));
  ASSERT_TRUE(WriteFile(dir.filePath("luma.xml"),
                        "<function id=\"velmont.luma\">float luma(vec4 c) { return c.g; }</function>"));
  // Neither this file nor the hidden one below may leave a scanning message or a factory, although
  // both have a root element that would register.
  ASSERT_TRUE(WriteFile(dir.filePath("notes.txt"), "<render-pass id=\"x.txt\"/>"));
  ASSERT_TRUE(WriteFile(dir.filePath(".hidden.xml"), "<render-pass id=\"x.hidden\"/>"));

  NodeRegistry registry;
  Renderer renderer;
  // Built before the scan, so this pass takes the built-in luma function into its source; it is
  // compared further down with one built after the scan.
  const int before = registry.findNode("velmont.monochrome")->create(&renderer, Graph::kRootNodeRef);
  MessageCapture capture;
  registry.scanForPlugins(dir.path());
  // A folder that does not exist is passed over silently: the expected messages hold no line for
  // it.
  registry.scanForPlugins(dir.filePath("no such folder"));
  const std::vector<std::string> want = {
      " - Scanning plugin Alpha.xml", " - Scanning plugin bad.xml",
      "Can't read the graph XML: An error occurred\nLine 3: The file is not a Tambor graph file.",
      " - Scanning plugin beta.xml", " - Scanning plugin luma.xml", " - Scanning plugin tint.XML"};
  // The whole sequence is compared, which fixes the scan order, places the error directly after
  // the file that caused it, and shows that the scan goes on with the next file.
  EXPECT_EQ(capture.texts(), want);
  EXPECT_EQ(registry.findNode("velmont.tint")->displayName(), QStringLiteral("My Tint"));
  EXPECT_EQ(registry.findNode("velmont.tint")->description(), QStringLiteral("mine"));
  EXPECT_EQ(registry.findNode("x.same")->displayName(), QStringLiteral("second"));
  EXPECT_EQ(registry.findNode("x.bad"), nullptr);
  EXPECT_EQ(registry.findNode("x.txt"), nullptr);
  EXPECT_EQ(registry.findNode("x.hidden"), nullptr);
  // 28 built-in effects plus x.same. The tint file replaces an entry, the luma file registers a
  // function and not a node, and bad.xml registers nothing.
  EXPECT_EQ(registry.nodes().size(), 29);
  // The replaced function reaches passes created from now on only.
  auto *old = dynamic_cast<ShaderRenderPass *>(renderer.renderPass(before));
  // The same factory is used as for the first pass; what changed in between is the function its
  // include finds when the file is read again.
  const int after = registry.findNode("velmont.monochrome")->create(&renderer, Graph::kRootNodeRef);
  auto *mono = dynamic_cast<ShaderRenderPass *>(renderer.renderPass(after));
  ASSERT_TRUE(old && mono);
  EXPECT_TRUE(mono->fragmentShaderSource().contains("return c.g;"));
  EXPECT_FALSE(old->fragmentShaderSource().contains("return c.g;"));
  // A factory whose file has gone builds nothing.
  ASSERT_TRUE(QFile::remove(dir.filePath("tint.XML")));
  const int nodesBefore = renderer.getGraph()->numNodes(Graph::kRootNodeRef);
  // The factory is still registered, but it reads its file at each create() and not at the scan.
  // With the file removed it returns 0, and the count below confirms that no half-built node stays
  // behind.
  EXPECT_EQ(registry.findNode("velmont.tint")->create(&renderer, Graph::kRootNodeRef), 0);
  EXPECT_EQ(renderer.getGraph()->numNodes(Graph::kRootNodeRef), nodesBefore);
}

// Checks that create() honours the parent it is given, and that effects which reach themselves,
// directly or through another effect, end with an error instead of recursing without end.
TEST(NodeRegistry, CreateUnderAGroupAndEffectsThatIncludeThemselves) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(WriteFile(dir.filePath("loop.xml"),
                        "<group name=\"loop\" id=\"x.loop\">\n<node name=\"loop\" pass=\"x.loop\"/>\n</group>"));
  ASSERT_TRUE(WriteFile(dir.filePath("ping.xml"),
                        "<group name=\"ping\" id=\"x.ping\">\n<node name=\"pong\" pass=\"x.pong\"/>\n</group>"));
  ASSERT_TRUE(WriteFile(dir.filePath("pong.xml"),
                        "<group name=\"pong\" id=\"x.pong\">\n\n<node name=\"ping\" pass=\"x.ping\"/>\n</group>"));
  ASSERT_TRUE(WriteFile(dir.filePath("include.xml"),
                        "<render-pass name=\"inc\" id=\"x.include\"><shader type=\"fragment\">"
                        "<include source=\"x.nothing\"/></shader></render-pass>"));
  NodeRegistry registry;
  // ping.xml is registered before pong.xml although it refers to it. That works because a node's
  // pass is looked up when the effect is created, not when it is scanned.
  registry.scanForPlugins(dir.path());
  Renderer renderer;
  Graph *g = renderer.getGraph();
  const int group = renderer.addGroup("host", 0, 0);
  const int blur = registry.findNode("velmont.gaussian-blur")->create(&renderer, group);
  EXPECT_EQ(g->parentNode(blur), group);
  // The horizontal and vertical stages must sit inside the blur's own group, not beside it under
  // the host.
  EXPECT_EQ(g->numNodes(blur), 2);

  // Capture starts after the scan, so the text compared at the end holds just what the three
  // create() calls report.
  testing::internal::CaptureStderr();
  const int loop = registry.findNode("x.loop")->create(&renderer, Graph::kRootNodeRef);
  const int ping = registry.findNode("x.ping")->create(&renderer, Graph::kRootNodeRef);
  const int include = registry.findNode("x.include")->create(&renderer, Graph::kRootNodeRef);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(loop, 0);
  EXPECT_EQ(g->numNodes(loop), 0);  // the inner instance was refused
  EXPECT_EQ(g->numNodes(ping), 1);  // ping holds pong, pong refused ping
  // The inner pong is built as an empty group: refusing its child does not remove it.
  EXPECT_EQ(g->numNodes(g->getNode(0, ping)), 0);
  EXPECT_GT(include, 0);  // the pass is added all the same
  // One report per call. The error met two levels down in ping is not repeated by the outer
  // reader.
  EXPECT_EQ(err,
            "Can't read the graph XML: An error occurred\nLine 2: Effect 'x.loop' includes itself.\n"
            "Can't read the graph XML: An error occurred\nLine 3: Effect 'x.ping' includes itself.\n"
            "Can't read the graph XML: An error occurred\nLine 1: Include file 'x.nothing' not found.\n");
}
