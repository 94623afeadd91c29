
# ---- One cell, run once ----------------------------------------------------------------------
import linecache as _linecache

_SRC = __VEXIL_SRC_LITERAL__
_linecache.cache["<cell>"] = (len(_SRC), None, _SRC.splitlines(True), "<cell>")
_tree = _ast.parse(_SRC, "<cell>", "exec")
if _tree.body and isinstance(_tree.body[-1], _ast.Expr):
    _last = _ast.Expression(_tree.body.pop().value)
    exec(compile(_tree, "<cell>", "exec"), globals())
    show(eval(compile(_last, "<cell>", "eval"), globals()))
else:
    exec(compile(_tree, "<cell>", "exec"), globals())
_show_open_figures()
