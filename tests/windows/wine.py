"""Runs the Windows programs under Wine for the tests.

A WinePrefix is a fresh Wine prefix in a folder of the caller's (the test's
private temporary folder), with its own wineserver kept running (-p) while it
is in use: a program then starts in a fraction of a second instead of seconds.
Programs see their profile, AppData and Temp folders inside the prefix, so a
test's Windows programs never touch anything outside it. Linux paths are
handed to them as Z: paths.
"""

import os
import pathlib
import subprocess

WINE = os.environ.get("GADRI_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("GADRI_WINESERVER", "/usr/lib/wine/wineserver")

# The registry entries every test prefix gets: Chinese text in Win32 windows
# needs a CJK font behind the UI fonts (real Windows links its own), and the
# virtual desktop's DPI is 96 unless a test sets another.
FONT_LINK_REG = r"""Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink]
"Tahoma"=hex(7):{link}
"Microsoft Sans Serif"=hex(7):{link}
"Segoe UI"=hex(7):{link}
"Arial"=hex(7):{link}

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Microsoft YaHei"="Noto Sans CJK SC"
"SimSun"="Noto Sans CJK SC"
"""


def _multi_sz_hex(*values):
    data = "".join(v + "\0" for v in values) + "\0"
    return ",".join(f"{b:02x}" for b in data.encode("utf-16-le"))


def windows_path(path):
    """The Z: form of an absolute Linux path, as Wine maps the root."""
    path = str(pathlib.Path(path).resolve())
    return "Z:" + path.replace("/", "\\")


class WinePrefix:
    def __init__(self, root, font_links=True, display=None):
        self.root = pathlib.Path(root)
        self.path = self.root / "wineprefix"
        self.env = {
            **os.environ,
            "WINEPREFIX": str(self.path),
            "WINEDEBUG": "-all",
            # No Mono or Gecko installation prompts.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEARCH": "win64",
        }
        # Console programs need no display; a window test gives one. Wine's
        # desktop process takes the display when the prefix starts, so it
        # cannot be given later.
        if display:
            self.env["DISPLAY"] = display
        else:
            self.env.pop("DISPLAY", None)
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        self.server = subprocess.Popen([WINESERVER, "-p", "-f"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if font_links:
            link = _multi_sz_hex("NotoSansCJK-Regular.ttc,Noto Sans CJK SC")
            reg = self.root / "fonts.reg"
            reg.write_text(FONT_LINK_REG.format(link=link), encoding="utf-16")
            self.run_quietly(["regedit", "/S", windows_path(reg)])

    def drive_c(self):
        return self.path / "drive_c"

    def user_folder(self):
        """The profile folder (%USERPROFILE%) as a Linux path."""
        folders = [p for p in (self.drive_c() / "users").iterdir() if p.name != "Public" and not p.is_symlink()]
        if len(folders) != 1:
            raise RuntimeError(f"expected one user folder in the prefix, found {folders}")
        return folders[0]

    def trust_root_certificate(self, pem_path):
        """Adds a CA certificate to the machine's Root store of this prefix,
        the store that Windows programs verify TLS peers against, as a
        .reg import of the store's own record (the certificate's DER as the
        CERT_CERT_PROP_ID property, under its SHA-1 thumbprint)."""
        import base64
        import hashlib
        import struct
        pem = pathlib.Path(pem_path).read_text()
        body = pem.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
        der = base64.b64decode("".join(body.split()))
        blob = struct.pack("<III", 32, 1, len(der)) + der
        thumb = hashlib.sha1(der).hexdigest().upper()
        reg = self.root / f"root-{thumb}.reg"
        reg.write_text(
            "Windows Registry Editor Version 5.00\n\n"
            f"[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\{thumb}]\n"
            f'"Blob"=hex:{",".join(f"{b:02x}" for b in blob)}\n', encoding="utf-16")
        self.run_quietly(["regedit", "/S", windows_path(reg)])

    def temp_folder(self):
        """The programs' %TEMP% as a Linux path (Wine keeps it in the profile)."""
        return self.user_folder() / "Temp"

    def command(self, program, *args):
        return [WINE, str(program), *map(str, args)]

    def program_env(self, env):
        """The environment of a program in this prefix: the caller's, over the
        prefix's own. TMPDIR always stays the prefix's: Wine finds its
        wineserver through it, and a program started with another one would
        get a second wineserver on the same prefix, which no other program
        of the test could see (and which corrupts the prefix)."""
        merged = {**self.env, **(env or {})}
        for name in ("TMPDIR", "WINEPREFIX"):
            if name in self.env:
                merged[name] = self.env[name]
            else:
                merged.pop(name, None)
        return merged

    def popen(self, program, *args, env=None, **kwargs):
        return subprocess.Popen(self.command(program, *args), env=self.program_env(env), **kwargs)

    def run(self, program, *args, env=None, **kwargs):
        return subprocess.run(self.command(program, *args), env=self.program_env(env), **kwargs)

    def run_quietly(self, args):
        subprocess.run([WINE, *args], env=self.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()


class NativeWindows:
    """The same interface on a real Windows machine (os.name == "nt"): the
    programs run directly, as the user running the tests, in that user's own
    profile. Meant for a throwaway machine or account: the installer test
    installs and uninstalls for real there."""

    def __init__(self, root, font_links=True, display=None):
        self.root = pathlib.Path(root)
        self.env = dict(os.environ)

    def user_folder(self):
        return pathlib.Path(os.environ["USERPROFILE"])

    def temp_folder(self):
        return pathlib.Path(os.environ["TEMP"])

    def command(self, program, *args):
        return [str(program), *map(str, args)]

    def program_env(self, env):
        return {**self.env, **(env or {})}

    def popen(self, program, *args, env=None, **kwargs):
        return subprocess.Popen(self.command(program, *args), env=self.program_env(env), **kwargs)

    def run(self, program, *args, env=None, **kwargs):
        return subprocess.run(self.command(program, *args), env=self.program_env(env), **kwargs)

    def run_quietly(self, args):
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def close(self):
        pass


if os.name == "nt":
    WinePrefix = NativeWindows  # noqa: F811

    def windows_path(path):  # noqa: F811
        return str(pathlib.Path(path).resolve())
