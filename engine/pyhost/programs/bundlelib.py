# Model bundles, format 1: a zip of "bundle.json", "predict.py" and a "files" directory.
_BUNDLE_FORMAT = 1
_MODEL_ERROR = "_model_error"


def _bundle_extract(zip_path):
    """Unpacks the bundle once, beside it, into zip_path + ".d"; the directory."""
    import shutil
    import zipfile

    target = zip_path + ".d"
    if _os.path.isfile(_os.path.join(target, ".extracted")):
        return target
    with zipfile.ZipFile(zip_path) as z:
        names = z.namelist()
        for n in names:
            parts = n.replace("\\", "/").split("/")
            if n.startswith("/") or n.startswith("\\") or ".." in parts or (len(n) > 1 and n[1] == ":"):
                raise ValueError("bundle member %r leaves the bundle" % (n,))
        part = "%s.part%d" % (target, _os.getpid())
        shutil.rmtree(part, ignore_errors=True)
        z.extractall(part)
    open(_os.path.join(part, ".extracted"), "wb").close()
    try:
        _os.rename(part, target)
    except OSError:
        shutil.rmtree(part, ignore_errors=True)
        if not _os.path.isfile(_os.path.join(target, ".extracted")):
            raise
    return target


def _bundle_compile(src, where):
    ns = {"__name__": "model_bundle"}
    exec(compile(src, where, "exec"), ns)
    if not callable(ns.get("load")):
        raise ValueError("the bundle's predict.py does not define load(dir)")
    return ns["load"]


def _bundle_checked(meta, fn):
    """Wraps a predict function: declared inputs in, one row out per row in, declared outputs."""
    name = meta.get("name")
    inputs = list(meta.get("inputs") or [])
    declared = [o.get("name") if isinstance(o, dict) else o for o in meta.get("outputs") or []]

    def predict(frame):
        import pandas as pd

        if not isinstance(frame, pd.DataFrame):
            frame = pd.DataFrame(frame)
        missing = [c for c in inputs if c not in frame.columns]
        if missing:
            raise ValueError("the model %r reads column(s) %s, which the frame lacks" % (name, ", ".join(missing)))
        rows = frame[inputs].reset_index(drop=True)
        out = fn(rows)
        if not isinstance(out, pd.DataFrame):
            out = pd.DataFrame(out)
        if len(out) != len(rows):
            raise ValueError(
                "the model %r returned %d row(s) for %d: a bundle returns one row per input row, in the same order"
                % (name, len(out), len(rows))
            )
        if declared:
            got = [str(c) for c in out.columns if c != _MODEL_ERROR]
            if set(got) != set(declared):
                raise ValueError(
                    "the model %r declares outputs %s and returned %s" % (name, ", ".join(declared), ", ".join(got))
                )
        return out

    predict.meta = meta
    return predict


def _bundle_open(zip_path):
    """(description, checked predict function) of the bundle at zip_path."""
    d = _bundle_extract(zip_path)
    with open(_os.path.join(d, "bundle.json"), encoding="utf-8") as f:
        meta = _json.load(f)
    if meta.get("format") != _BUNDLE_FORMAT:
        raise ValueError("bundle format %r, this node reads %d" % (meta.get("format"), _BUNDLE_FORMAT))
    where = _os.path.join(d, "predict.py")
    with open(where, encoding="utf-8") as f:
        load = _bundle_compile(f.read(), where)
    fn = load(_os.path.join(d, "files"))
    if not callable(fn):
        raise ValueError("the bundle's load(dir) did not return a predict function")
    return meta, _bundle_checked(meta, fn)
