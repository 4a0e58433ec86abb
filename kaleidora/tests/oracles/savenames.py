"""Renders the first-image scene through Kaleidora with output name patterns that tell the
eyes of a stereo pair and the frames of a frame list apart, and with patterns that do not,
and judges the files each run leaves.

Usage: savenames.py <scripts folder> <Kaleidora> <work folder>

A pattern that names every eye and frame saves one file per eye and frame, listed on
standard output, each holding its own eye's or frame's image by numpy's closed form
(firstimage.py); so does a frame list of more frames than the saves keep previews for
(every one of its 20 files is listed).  A pattern that gives two saves of the run one file
fails the run with status 2 and one line naming both saves, and the file holds the earlier
save's image, which the later did not overwrite: the left eye's, or frame 0's (the camera
is keyed, so frame 1 sees another image).

A pattern whose folders are not there yet, or that climbs out of a folder with "..", saves
its file where the path names it read by its text ("case/../out" is "out", whether or not
"case" is a folder): the folders it names are made, no other file or folder appears in the
case's tree (a climb above the working folder included), the listed path is the file's and
its image is the closed form's.  A save that would land on the scene file itself, under
the name the run was given or another spelling of its path, fails the run before anything
renders: status 2, a line naming the file, no progress, nothing written, and the scene file
keeps every byte.

Prints one line per case: its name, "ok" or "FAIL", and what was judged.
"""
import glob
import os
import re
import subprocess
import sys

import numpy as np

# The stereo pair and the keyed camera of the cases.
STEREO = [("camera", "stereo", 1), ("camera", "ioDist", 0.3)]
KEYS = [("focalLen", 0.035, 0.07)]


def pattern(text):
    """An output pattern as the scene file holds it."""
    return ("render", "outPat", ("string", text.replace("<", "&lt;").replace(">", "&gt;")))


# name, extra setup values, keyed camera (over the frames 0 and 1), the images the files hold in order (eye, frame)
# and, for a pattern that does not tell them apart, the two saves the failure names.
CASES = [
    ("stereo pair, each eye named", STEREO + [pattern("<LR>_[<output>]<FFFF>")], False,
     [(0, 0), (1, 0)], None),
    ("stereo pair, the eye not in the pattern", STEREO + [pattern("[<output>]<FFFF>")], False,
     [(0, 0)], '"Final Color Output" of frame 0 (left eye) and "Final Color Output" of frame 0 (right eye)'),
    ("two keyed frames, each named", [pattern("<FFF>[<output>]")], True, [(None, 0), (None, 1)], None),
    ("two keyed frames, the frame not in the pattern", [pattern("[<output>]")], True, [(None, 0)],
     '"Final Color Output" of frame 0 and "Final Color Output" of frame 1'),
]


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import firstimage as F
    import make_first_scene as g
    import scenecases as C

    for n, (name, extra, keyed, holds, clash) in enumerate(CASES):
        folder = os.path.join(work, "case%d" % n)
        os.makedirs(folder)
        text = C.scene_text(g, {}, extra)
        if keyed:  # frames 0 and 1, the camera keyed
            text = C.camera_keys_text(text, KEYS)
        with open(os.path.join(folder, "case.ovx"), "w") as f:
            f.write(text)
        done = subprocess.run([kaleidora, "case.ovx"], cwd=folder, capture_output=True, text=True)
        listed = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
        files = sorted(glob.glob(os.path.join(folder, "*.tga")))
        s = F.settings(os.path.join(folder, "case.ovx"))
        wants = [C.want(F, g, C.keyed_settings(s, KEYS, frame) if keyed else s, eye) for eye, frame in holds]
        good = sorted(listed) == files and len(files) == len(holds)
        bad = 99.0
        if good:
            # The files in the order the run saved them.
            images = [C.load(p) for p in listed]
            bad = max(C.worst(image, w, C.judged(k)) for image, (w, k) in zip(images, wants))
        # What the run said, but for its progress.
        errors = [l for l in done.stderr.replace("\r", "\n").splitlines() if l and "rendering" not in l]
        if clash is None:
            good = good and done.returncode == 0 and errors == []
        else:
            # The later save would have written another image: the file is not that one.
            eye, frame = holds[0]
            later = C.want(F, g, C.keyed_settings(s, KEYS, frame + 1) if keyed else s, 1 if eye == 0 else None)
            named = "Kaleidora: the outputs %s would both be saved to \"%s\"" % (clash, files[0] if files else "")
            good = good and done.returncode == 2 and len(errors) == 2 and errors[0].startswith(named) and \
                errors[1].startswith("Kaleidora: the render failed") and \
                C.worst(C.load(files[0]), later[0], C.judged(later[1])) > 10.0
        print("%s %s %.3f %d %d" % (name, "ok" if good and bad <= 1.25 else "FAIL", bad, len(files),
                                    done.returncode))

    # More frames than the saves keep previews for: every file is listed, once.
    folder = os.path.join(work, "twenty")
    os.makedirs(folder)
    text = C.scene_text(g, {"WIDTH": 16, "HEIGHT": 12}, [("render", "frmRange", ("+intrange", "0-19"))])
    with open(os.path.join(folder, "case.ovx"), "w") as f:
        f.write(text)
    done = subprocess.run([kaleidora, "case.ovx"], cwd=folder, capture_output=True, text=True)
    listed = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
    files = sorted(glob.glob(os.path.join(folder, "*.tga")))
    numbers = sorted(int(re.search("([0-9]{4})[.]tga$", p).group(1)) for p in listed)
    good = done.returncode == 0 and sorted(listed) == files and numbers == list(range(20))
    print("twenty frames listed %s %d %d" % ("ok" if good else "FAIL", len(listed), len(files)))

    folders_and_scene(work, kaleidora, F, g, C)


# name, pattern, the folder of the run and the tga it saves, both under the case's folder.
FOLDERS = [
    ("a missing folder after a climb out of one", "/../out/[<output>]<FFFF>", "run",
     "run/out/Final Color Output0000.tga"),
    ("two nested folders not there yet", "_sub/deeper/[<output>]", "run", "run/case_sub/deeper/Final Color Output.tga"),
    ("a climb above the working folder", "/./../../up/[<output>]<FF>", "run/in", "run/up/Final Color Output00.tga"),
]

# name, the scene file, the word the run is given, its folder, pattern: each save lands on the scene.
SCENES = [
    ("the scene file as the output, its own name", "pic.tga", "pic.tga", ".", "x"),
    ("the scene file as the output, another spelling", "pic.tga", "./pic.tga", ".", "<none>"),
    ("the scene file as the output, by a climb", "scenes/pic.tga", "scenes/pic.tga", ".", "/../scenes/pic"),
]


def tree(root):
    """Every file and folder under root, as paths relative to it."""
    found = set()
    for top, folders, files in os.walk(root):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(top, name), root))
    return found


def folders_and_scene(work, kaleidora, F, g, C):
    for n, (name, pat, run, tga) in enumerate(FOLDERS):
        root = os.path.join(work, "folders%d" % n)
        folder = os.path.join(root, run)
        os.makedirs(folder)
        with open(os.path.join(folder, "case.ovx"), "w") as f:
            f.write(C.scene_text(g, {}, [pattern(pat)]))
        before = tree(root)
        done = subprocess.run([kaleidora, "case.ovx"], cwd=folder, capture_output=True, text=True)
        listed = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
        made = tree(root) - before
        # The file, the folders above it that were not there, and the stored frame's files.
        wanted = {tga} | {os.path.relpath(os.path.join(root, tga, *[".."] * k), root)
                          for k in range(1, tga.count("/") + 1)} - before
        wanted |= {os.path.join(run, "frame0000" + end) for end in ("-pass0000.tmp", "-stats.xml", "-thumb.png")}
        good = done.returncode == 0 and listed == [os.path.join(root, tga)] and made == wanted
        bad = 99.0
        if good:
            w, kind = C.want(F, g, F.settings(os.path.join(folder, "case.ovx")))
            bad = C.worst(C.load(listed[0]), w, C.judged(kind))
        print("%s %s %.3f %d %s" % (name, "ok" if good and bad <= 1.25 else "FAIL", bad, done.returncode,
                                    sorted(made ^ wanted)))

    for n, (name, scene, word, run, pat) in enumerate(SCENES):
        folder = os.path.join(work, "scene%d" % n)
        os.makedirs(os.path.dirname(os.path.join(folder, scene)), exist_ok=True)
        text = C.scene_text(g, {}, [pattern(pat)])
        with open(os.path.join(folder, scene), "w") as f:
            f.write(text)
        before = tree(folder)
        done = subprocess.run([kaleidora, word], cwd=os.path.join(folder, run), capture_output=True, text=True)
        with open(os.path.join(folder, scene), "rb") as f:
            kept = f.read() == text.encode()
        path = os.path.join(folder, scene)
        said = 'Kaleidora: the output "Final Color Output" would be saved to "%s", the scene file itself' % path
        good = done.returncode == 2 and kept and tree(folder) == before and "rendering" not in done.stderr and \
            any(l.startswith(said) for l in done.stderr.splitlines())
        print("%s %s %d %d %s" % (name, "ok" if good else "FAIL", done.returncode, kept, done.stderr.strip()[-200:]
                                  if not good else ""))


if __name__ == "__main__":
    main()
