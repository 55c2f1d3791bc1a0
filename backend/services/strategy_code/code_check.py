# Static check of a code-mode strategy: size, lines, syntax, then a walk of
# the syntax tree (each node before its children, children in field order)
# that reports what strategies may not use. Runs no user code: parsing only.
import ast

BANNED_CALLS = frozenset((
    "dir", "eval", "exec", "exit", "help", "open", "quit", "vars", "input", "locals", "compile",
    "delattr", "getattr", "globals", "setattr", "__import__", "breakpoint", "memoryview"))
MAX_LINES = 500
MAX_BYTES = 20480
IMPORT_MESSAGE = "不允许 import（np、pd、math 和指标函数已经可以直接使用）"
KIND_MESSAGES = {
    ast.Global: "不允许 global", ast.Nonlocal: "不允许 nonlocal",
    ast.AsyncFunctionDef: "不允许 async", ast.Await: "不允许 async", ast.AsyncFor: "不允许 async",
    ast.AsyncWith: "不允许 async", ast.Yield: "不允许 yield", ast.YieldFrom: "不允许 yield",
    ast.ClassDef: "不允许定义 class",
}


def _children(node):
    out = []
    for field in node._fields:
        value = getattr(node, field, None)
        if isinstance(value, ast.AST):
            out.append(value)
        elif isinstance(value, list):
            out.extend(v for v in value if isinstance(v, ast.AST))
    return out


def _visit(node, errors):
    """Reports node's own findings; returns the children to walk."""
    line = getattr(node, "lineno", None)
    if isinstance(node, (ast.Import, ast.ImportFrom)):
        errors.append((line, IMPORT_MESSAGE))
        return []
    if isinstance(node, ast.Attribute) and node.attr.startswith("_"):
        errors.append((line, "不允许访问下划线开头的属性：" + node.attr))
    elif isinstance(node, ast.Name):
        if node.id.startswith("_"):
            errors.append((line, "不允许使用下划线开头的名字：" + node.id))
        elif node.id in BANNED_CALLS:
            errors.append((line, "不允许使用 " + node.id))
    elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name.startswith("_"):
        errors.append((line, "不允许下划线开头的函数名：" + node.name))
    elif isinstance(node, ast.arg):
        if node.arg.startswith("_"):
            errors.append((line, "不允许下划线开头的参数名：" + node.arg))
        return []  # the annotation is not walked
    message = KIND_MESSAGES.get(type(node))
    if message:
        errors.append((line, message))
    return _children(node)


def check(src):
    """(errors, warnings), each a list of (line or None, message)."""
    if not isinstance(src, str) or not src.strip():
        return [(None, "代码为空")], []
    if len(src.encode("utf-8", "surrogatepass")) > MAX_BYTES:
        return [(None, "代码不能超过 20 KB")], []
    if src.count("\n") + 1 > MAX_LINES:
        return [(None, "代码不能超过 500 行")], []
    try:
        tree = ast.parse(src, filename="<strategy>")
    except SyntaxError as e:
        return [(e.lineno, "语法错误：" + str(e.msg))], []
    except (MemoryError, RecursionError, ValueError) as e:
        return [(None, "语法错误：" + (str(e) or type(e).__name__))], []
    errors = []
    stack = [tree]
    while stack:
        node = stack.pop()
        stack.extend(reversed(_visit(node, errors)))
    if not any(isinstance(n, ast.FunctionDef) and n.name == "signals" for n in tree.body):
        errors.append((None, "必须定义 signals(df, p)"))
    warnings = []
    has_params = any(isinstance(n, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "PARAMS" for t in n.targets)
                     for n in tree.body)
    if not has_params:
        warnings.append((None, "没有定义 PARAMS，参数敏感性分析无法调整参数"))
    return errors, warnings
