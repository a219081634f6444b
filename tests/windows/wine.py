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
