"""The kernel world's guest: Debian's own kernel (fetched with apt-get download, never installed
on the host; only vmlinuz and the few modules the world loads are kept), an initramfs made from
busybox-static, the guest's programs with their shared libraries, glibc's Big5 converter and the
unchanged build/linux/scanfw, and one QEMU run of it under TCG.

A case reaches the guest as a shell script on the kernel's command line; the guest sends its
files back as a base64 tar on its second serial line. Each step that fails ends with one line
naming the step (GuestError).
"""
import base64
import dataclasses
import io
import os
import shutil
import subprocess
import tarfile
import tempfile
import time
from typing import Dict, List, Optional

from ..spawn import default_signals

# The modules, in the order insmod takes them (the package has no modules.dep).
MODULES = ["configfs", "usb-common", "usbcore", "udc-core", "dummy_hcd", "libcomposite", "usb_f_fs",
           "usbmon", "usbserial"]
MODULE_PATHS = {
    "configfs": "fs/configfs/configfs.ko",
    "usb-common": "drivers/usb/common/usb-common.ko",
    "usbcore": "drivers/usb/core/usbcore.ko",
    "udc-core": "drivers/usb/gadget/udc/udc-core.ko",
    "dummy_hcd": "drivers/usb/gadget/udc/dummy_hcd.ko",
    "libcomposite": "drivers/usb/gadget/libcomposite.ko",
    "usb_f_fs": "drivers/usb/gadget/function/usb_f_fs.ko",
    "usbmon": "drivers/usb/mon/usbmon.ko",
    "usbserial": "drivers/usb/serial/usbserial.ko",
}
# Host programs the guest runs besides busybox's applets.
GUEST_TOOLS = ["/usr/bin/tcpdump"]
GCONV = "/usr/lib/x86_64-linux-gnu/gconv"
LOCALES = "/usr/lib/locale/C.utf8"
END = b"==scanfw-guest-end=="
# Under TCG one guest boots and powers off in about 7 s on an idle core; the bound leaves room for
# a loaded machine and a case's own waits.
DEFAULT_BOUND_S = 150


class GuestError(Exception):
    """A step of making or running the guest failed: the message is one line naming it."""


def _run(step: str, cmd: List[str], **kw) -> str:
    try:
        return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", "") or str(e)
        raise GuestError(f"kernel world: {step} failed: {detail.strip().splitlines()[-1:] or e}") from None


@dataclasses.dataclass
class Kernel:
    vmlinuz: str
    modules: Dict[str, str]
    package: str


def kernel_package() -> str:
    """The kernel linux-image-amd64 depends on today (old ABIs leave the mirror)."""
    out = _run("reading the kernel's package name (apt-cache depends linux-image-amd64)",
               ["apt-cache", "depends", "linux-image-amd64"])
    for line in out.splitlines():
        word = line.split(":")[-1].strip()
        if line.strip().startswith("Depends:") and word.startswith("linux-image-6.1"):
            return word
    raise GuestError("kernel world: reading the kernel's package name: no linux-image-6.1 "
                     "in `apt-cache depends linux-image-amd64` (run apt-get update)")


def fetch_kernel(folder: str) -> Kernel:
    """The kernel's files in FOLDER, downloaded once: vmlinuz and the world's modules."""
    stamp = os.path.join(folder, "package")
    modules = {m: os.path.join(folder, "modules", m + ".ko") for m in MODULES}
    vmlinuz = os.path.join(folder, "vmlinuz")
    if os.path.exists(stamp) and os.path.exists(vmlinuz) and all(map(os.path.exists, modules.values())):
        with open(stamp) as f:
            return Kernel(vmlinuz, modules, f.read().strip())
    package = kernel_package()
    os.makedirs(os.path.join(folder, "modules"), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=folder) as tmp:
        _run(f"downloading the kernel ({package}, apt-get download)", ["apt-get", "download", package],
             cwd=tmp)
        debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
        if not debs:
            raise GuestError(f"kernel world: downloading the kernel: apt-get left no {package} .deb")
        root = os.path.join(tmp, "x")
        _run("unpacking the kernel package (dpkg-deb -x)", ["dpkg-deb", "-x", os.path.join(tmp, debs[0]), root])
        boot = [f for f in os.listdir(os.path.join(root, "boot")) if f.startswith("vmlinuz-")]
        release = boot[0][len("vmlinuz-"):]
        shutil.copyfile(os.path.join(root, "boot", boot[0]), vmlinuz)
        for m, path in modules.items():
            shutil.copyfile(os.path.join(root, "lib", "modules", release, "kernel", MODULE_PATHS[m]), path)
    with open(stamp, "w") as f:
        f.write(package + "\n")
    return Kernel(vmlinuz, modules, package)


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin:/usr/sbin
step() { echo "scanfw-guest: step $1" > /dev/ttyS0; }
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
step modules
for m in configfs usb-common usbcore udc-core dummy_hcd libcomposite usb_f_fs usbmon; do
  insmod /lib/modules/$m.ko || step "insmod-$m-failed"
done
mount -t configfs none /sys/kernel/config
mount -t tracefs none /sys/kernel/tracing
mount -t debugfs none /sys/kernel/debug
mkdir -p /out /tmp
chmod 1777 /tmp
stty -F /dev/ttyS1 raw -echo
step case
sed -n 's/.*scanfw\.case=\([^ ]*\).*/\1/p' /proc/cmdline | base64 -d > /case.sh
sh /case.sh > /out/case.log 2>&1
echo $? > /out/case.status
step return
tar -c -C /out . | base64 > /dev/ttyS1
echo "==scanfw-guest-end==" > /dev/ttyS1
step poweroff
poweroff -f
"""


def _libraries(programs: List[str]) -> List[str]:
    libs = set()
    for p in programs:
        out = _run(f"listing the shared libraries of {p} (ldd)", ["ldd", p])
        for line in out.splitlines():
            parts = line.split()
            for w in parts:
                if w.startswith("/"):
                    libs.add(w)
    return sorted(libs)


def make_initramfs(path: str, programs: Dict[str, str], kernel: Kernel,
                   files: Optional[Dict[str, str]] = None) -> str:
    """An uncompressed newc initramfs at PATH: busybox, the modules, PROGRAMS (name in /bin: host
    path) with their libraries, FILES (path in the guest: host path), the gconv modules and the
    C.UTF-8 locale."""
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox):
        raise GuestError("kernel world: making the initramfs: no busybox (install busybox-static)")
    with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as root:
        # The guest's / is this folder: open to the user a case runs the program as.
        os.chmod(root, 0o755)
        def put(src, dest, mode=None):
            full = os.path.join(root, dest.lstrip("/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            shutil.copyfile(src, full)
            os.chmod(full, mode if mode is not None else os.stat(src).st_mode & 0o777)
        for d in ("proc", "sys", "dev", "out", "tmp", "etc", "usr/bin", "usr/sbin"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        put(busybox, "/bin/busybox", 0o755)
        for m, p in kernel.modules.items():
            put(p, f"/lib/modules/{m}.ko", 0o644)
        tools = [t for t in GUEST_TOOLS if os.path.exists(t)]
        for name, p in programs.items():
            put(p, f"/bin/{name}", 0o755)
        for t in tools:
            put(t, t, 0o755)
        for dest, src in (files or {}).items():
            put(src, dest, 0o644)
        for lib in _libraries(list(programs.values()) + tools):
            put(os.path.realpath(lib), lib, 0o755)
        for f in ("BIG5.so", "gconv-modules", "gconv-modules.cache"):
            if os.path.exists(os.path.join(GCONV, f)):
                put(os.path.join(GCONV, f), os.path.join(GCONV, f), 0o644)
        if os.path.isdir(LOCALES):
            shutil.copytree(LOCALES, os.path.join(root, LOCALES.lstrip("/")), symlinks=True)
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n")
        with open(os.path.join(root, "etc", "group"), "w") as f:
            f.write("root:x:0:\nnogroup:x:65534:\n")
        with open(os.path.join(root, "init"), "w") as f:
            f.write(INIT)
        os.chmod(os.path.join(root, "init"), 0o755)
        names = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
        tmp = path + ".tmp"
        with open(tmp, "wb") as out:
            r = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=names, stdout=out,
                               stderr=subprocess.PIPE)
        if r.returncode != 0:
            raise GuestError(f"kernel world: making the initramfs (cpio) failed: {r.stderr.decode().strip()}")
        os.replace(tmp, path)
    return path


@dataclasses.dataclass
class GuestRun:
    files: Dict[str, bytes]  # what the case left in the guest's /out
    console: str
    seconds: float

    def text(self, name: str) -> str:
        return self.files.get(name, b"").decode("utf-8", "replace")


def last_step(console: str) -> str:
    steps = [line.split("step ", 1)[1].strip() for line in console.splitlines()
             if line.startswith("scanfw-guest: step ")]
    return steps[-1] if steps else "boot"


def run_guest(kernel: Kernel, initramfs: str, script: str, work: str,
              bound_s: float = DEFAULT_BOUND_S, memory_mb: int = 256) -> GuestRun:
    """Boots the guest with SCRIPT as its case, waits at most BOUND_S, and gives back its files."""
    os.makedirs(work, exist_ok=True)
    console_path, out_path = os.path.join(work, "console.log"), os.path.join(work, "guest-out.b64")
    case = base64.b64encode(script.encode()).decode()
    if len(case) > 1800:
        raise GuestError(f"kernel world: the case's script is {len(case)} bytes on the command line")
    cmd = ["qemu-system-x86_64", "-accel", "tcg,thread=multi", "-m", str(memory_mb), "-smp", "1",
           "-nodefaults", "-display", "none", "-no-reboot", "-kernel", kernel.vmlinuz, "-initrd", initramfs,
           "-append", f"console=ttyS0 quiet loglevel=3 panic=-1 scanfw.case={case}",
           "-serial", f"file:{console_path}", "-serial", f"file:{out_path}"]
    start = time.monotonic()
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, preexec_fn=default_signals)
    except OSError as e:
        raise GuestError(f"kernel world: starting QEMU failed: {e}") from None
    try:
        qemu_out, _ = proc.communicate(timeout=bound_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        console = _read(console_path).decode("utf-8", "replace")
        raise GuestError(f"kernel world: the guest did not end within {bound_s:.0f} s "
                         f"(last step: {last_step(console)})") from None
    seconds = time.monotonic() - start
    console = _read(console_path).decode("utf-8", "replace")
    raw = _read(out_path)
    if END not in raw:
        why = qemu_out.decode("utf-8", "replace").strip().splitlines()[-1:] if proc.returncode else []
        raise GuestError(f"kernel world: the guest gave nothing back (last step: {last_step(console)}"
                         f"{'; qemu: ' + why[0] if why else ''})")
    try:
        blob = base64.b64decode(b"".join(raw.split(END)[0].split()))
        files = {}
        with tarfile.open(fileobj=io.BytesIO(blob)) as tar:
            for m in tar.getmembers():
                if m.isfile():
                    files[os.path.normpath(m.name)] = tar.extractfile(m).read()
    except (ValueError, tarfile.TarError) as e:
        raise GuestError(f"kernel world: reading what the guest gave back failed: {e}") from None
    for name, data in files.items():
        with open(os.path.join(work, name.replace("/", "_")), "wb") as f:
            f.write(data)
    return GuestRun(files, console, seconds)


def _read(path: str) -> bytes:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


@dataclasses.dataclass
class Equipment:
    """What every guest of a run shares: the kernel and one initramfs."""
    kernel: Kernel
    initramfs: str


def prepare(tree: str, scanfw: str, gadget: str, extra: Optional[Dict[str, str]] = None,
            files: Optional[Dict[str, str]] = None, name: str = "initramfs") -> Equipment:
    """The kernel's files in TREE/kernel and the initramfs TREE/kernel/NAME.cpio with SCANFW, the
    GADGET, the EXTRA programs (name in /bin: host path) and FILES (guest path: host path)."""
    folder = os.path.join(tree, "kernel")
    kernel = fetch_kernel(folder)
    programs = {"scanfw": scanfw, "scanfw-gadget": gadget}
    programs.update(extra or {})
    initramfs = make_initramfs(os.path.join(folder, name + ".cpio"), programs, kernel, files)
    return Equipment(kernel, initramfs)
