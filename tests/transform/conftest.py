import pytest


class Spy:
    """Stands in for a kernel object: records each launch, then runs the real kernel."""

    def __init__(self, kernel):
        self.kernel, self.launches = kernel, []

    def __call__(self, grid, block, args):
        self.launches.append((grid, block, args))
        return self.kernel(grid, block, args)


@pytest.fixture
def spy_on(monkeypatch):
    """spy_on(module, names) puts a Spy in place of each named kernel of the module
    (for the test's duration) and returns them by name."""

    def install(module, names):
        made = {name: Spy(getattr(module, name)) for name in names}
        for name, spy in made.items():
            monkeypatch.setattr(module, name, spy)
        return made

    return install
