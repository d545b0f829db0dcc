"""What the compiler read for one object of a build tree, from the dependency file it wrote
beside it (OBJECT.d), for the checks of which platform's files each build's objects read."""


def dependencies(obj):
    """The files the compiler read for `obj`, the source first."""
    with open(obj + ".d") as f:
        text = f.read().replace("\\\n", " ")
    _, _, files = text.partition(":")
    return files.split()
