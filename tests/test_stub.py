"""The installed type stub against the module it describes."""

import ast
from pathlib import Path

import pytest

import _taverlin

# Where the stub says more than the signature rendered at run time.
NARROWED = {
    # A float has __int__, yet n_out and t refuse it.
    "typing.SupportsInt | typing.SupportsIndex": "typing.SupportsIndex",
    "tuple[bytes, dict]": "tuple[bytes, CompressionStats]",
}

FUNCTIONS = [name for name in vars(_taverlin) if not name.startswith("__")]


def installed_stub():
    return Path(_taverlin.__file__).with_name("_taverlin.pyi")


@pytest.fixture(scope="module")
def stub():
    return ast.parse(installed_stub().read_text(encoding="utf-8"))


def stub_functions(stub):
    return {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}


def runtime_function(name):
    """The first line of __doc__, `name(params) -> result`, parsed as a def."""
    doc = getattr(_taverlin, name).__doc__
    signature, _, docstring = doc.partition("\n\n")
    return ast.parse(f"def {signature}: ...").body[0], docstring.rstrip("\n")


def test_stub_is_installed_for_mypy_too():
    stub_package = installed_stub().parent / "_taverlin-stubs" / "__init__.pyi"
    assert stub_package.read_bytes() == installed_stub().read_bytes()


def test_stub_declares_the_nine_functions_in_order_and_nothing_else(stub):
    assert [node.name for node in stub.body if isinstance(node, ast.FunctionDef)] == FUNCTIONS
    others = [
        node
        for node in stub.body
        if not isinstance(node, (ast.FunctionDef, ast.Import, ast.ImportFrom))
        and not (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant))
    ]
    assert [node.name for node in others] == ["CompressionStats"]
    assert ast.get_docstring(stub, clean=False) == _taverlin.__doc__


@pytest.mark.parametrize("name", FUNCTIONS)
def test_stub_signature_matches_the_runtime_signature(stub, name):
    declared = stub_functions(stub)[name]
    rendered, docstring = runtime_function(name)

    def parameters(function):
        args = function.args
        assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)
        return [(arg.arg, ast.unparse(arg.annotation)) for arg in args.args]

    expected = [(param, NARROWED.get(annotation, annotation)) for param, annotation in parameters(rendered)]
    assert parameters(declared) == expected
    result = ast.unparse(rendered.returns)
    assert ast.unparse(declared.returns) == NARROWED.get(result, result)
    assert ast.get_docstring(declared) == docstring


def test_stats_typed_dict_matches_a_real_dictionary(stub):
    declared = next(node for node in stub.body if isinstance(node, ast.ClassDef))
    assert [ast.unparse(base) for base in declared.bases] == ["typing.TypedDict"]
    fields = [
        (node.target.id, ast.unparse(node.annotation)) for node in declared.body if isinstance(node, ast.AnnAssign)
    ]
    _, stats = _taverlin.compress_rdp_stats([0, 1, 2], [0.0, 1.0, 0.5], 0.1)
    assert fields == [(key, type(value).__name__) for key, value in stats.items()]
