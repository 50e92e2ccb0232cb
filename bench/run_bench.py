# Network benchmark: our FTP and HTTP client components against the curl tool, on the same
# loopback servers in the same run. Started by run-bench.sh; run with Debian's /usr/bin/python3.
#   run_bench.py BIN_DIR
# Environment: BENCH_BIG_MIB (size of the large file, default 1024), BENCH_SMALL_COUNT (default
# 1000 files of 4 KiB), BENCH_ROUNDS (default 3; the best round counts), BENCH_DIR (work folder,
# default a new folder under /tmp; removed at the end), BENCH_CURL_PASSIVE=1 (also time curl in
# passive mode on the small files, which takes minutes with curl 7.88's pause after EPSV).
import itertools
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1]
BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "1024"))
SMALL_COUNT = int(os.environ.get("BENCH_SMALL_COUNT", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
USER = "bench"
PASSWORD = secrets.token_hex(12)
MIB = 1024 * 1024


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n


def start_server(cmd, env):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env, text=True)
    port = int(p.stdout.readline().replace("PORT", ""))
    return p, port


def run(cmd, env, work):
    """Wall-clock seconds and peak memory (max RSS, KiB) of one process, which must succeed. The
    memory comes from GNU time: a child forked from this Python process would inherit its RSS."""
    rss_file = os.path.join(work, "rss")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, env=env)
    elapsed = time.perf_counter() - t0
    if p.returncode != 0:
        raise SystemExit(f"failed ({p.returncode}): {' '.join(cmd[:2])}")
    with open(rss_file) as f:
        return elapsed, int(f.read().split()[-1])


def clear(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def check(folder, names, sizes):
    for name in names:
        got = os.path.getsize(os.path.join(folder, name))
        if got != sizes[name]:
            raise SystemExit(f"{name}: {got} bytes, expected {sizes[name]}")


def main():
    work = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="vutra-bench-", dir="/tmp")
    servers = []
    try:
        root = os.path.join(work, "srv")
        files = os.path.join(root, "files")
        out = os.path.join(work, "out")
        os.makedirs(files)
        sizes = {"big.bin": BIG_MIB * MIB, "mid.bin": 10 * MIB}
        small = [f"s{i:04d}.bin" for i in range(SMALL_COUNT)]
        sizes.update({n: 4096 for n in small})
        print(f"preparing {BIG_MIB} MiB, 10 MiB and {SMALL_COUNT} x 4 KiB in {work}", flush=True)
        for name, size in sizes.items():
            write_random(os.path.join(files, name), size)
        lists = {}
        for key, names in (("big", ["big.bin"]), ("mid", ["mid.bin"]), ("small", small)):
            lists[key] = os.path.join(work, f"{key}.list")
            with open(lists[key], "w") as f:
                f.write("\n".join(names) + "\n")

        # An empty settings file of the benchmark's own: no machine or user setting reaches it.
        conf = os.path.join(work, "vutra.conf")
        open(conf, "w").close()
        env = dict(os.environ, BENCH_FTP_PASSWORD=PASSWORD, VUTRA_FTP_TLS="off", VUTRA_CONFIG=conf)
        ftp, ftp_port = start_server(["/usr/bin/python3", os.path.join(HERE, "ftp_server.py"), root, USER], env)
        servers.append(ftp)
        http, http_port = start_server([os.path.join(BIN, "bench_http_server"), root], env)
        servers.append(http)
        ftp_base = f"ftp://127.0.0.1:{ftp_port}/files"
        http_base = f"http://127.0.0.1:{http_port}/files"

        serial = itertools.count()

        def curl(kind, names):
            # One curl process for all names: it reuses one connection, as our client does. The
            # password goes in a config file, not on the command line.
            cfg = os.path.join(work, f"curl{next(serial)}.cfg")
            with open(cfg, "w") as f:
                if kind == "ftp":
                    f.write(f'user = "{USER}:{PASSWORD}"\n')
                base = ftp_base if kind == "ftp" else http_base
                for n in names:
                    f.write(f'url = "{base}/{n}"\noutput = "{out}/{n}"\n')
            return ["curl", "-sS", "--fail", "-K", cfg]

        def ours(kind, key):
            if kind == "ftp":
                return [os.path.join(BIN, "bench_net"), "ftp", f"127.0.0.1:{ftp_port}", USER, "files", out, lists[key]]
            return [os.path.join(BIN, "bench_net"), "http", http_base, out, lists[key]]

        def measure(cmds, names, rounds=ROUNDS):
            """Best time (the machine is shared, so the fastest round is the least disturbed) and
            peak memory of each command, run alternately."""
            times = {w: [] for w in cmds}
            rss = {w: [] for w in cmds}
            for _ in range(rounds):
                for who, cmd in cmds.items():
                    clear(out)
                    t, m = run(cmd, env, work)
                    check(out, names, sizes)
                    times[who].append(t)
                    rss[who].append(m)
            clear(out)
            return {w: min(v) for w, v in times.items()}, {w: max(v) for w, v in rss.items()}

        big_bytes = sizes["big.bin"]
        for kind in ("ftp", "http"):
            t, m = measure({"ours": ours(kind, "big"), "curl": curl(kind, ["big.bin"])}, ["big.bin"])
            _, mm = measure({"ours": ours(kind, "mid"), "curl": curl(kind, ["mid.bin"])}, ["mid.bin"], 1)
            print(f"{kind.upper()} {BIG_MIB} MiB: ours {big_bytes / MIB / t['ours']:.0f} MiB/s ({t['ours']:.3f} s), "
                  f"curl {big_bytes / MIB / t['curl']:.0f} MiB/s ({t['curl']:.3f} s); "
                  f"throughput ratio {t['curl'] / t['ours']:.3f} (target >= 0.95)", flush=True)
            print(f"{kind.upper()} peak memory (max RSS): ours {mm['ours']} KiB for 10 MiB, {m['ours']} KiB for "
                  f"{BIG_MIB} MiB, ratio {m['ours'] / mm['ours']:.3f} (target 0.90..1.10); "
                  f"curl {mm['curl']} / {m['curl']} KiB", flush=True)

        # curl 7.88 in passive mode often waits for its 1 s poll after the EPSV reply before it
        # opens the data connection; active mode (-P -) shows what curl does without that stall.
        active = curl("ftp", small) + ["-P", "-"]
        t, _ = measure({"ours": ours("ftp", "small"), "curl active": active}, small)
        print(f"FTP {SMALL_COUNT} x 4 KiB on one connection: ours (passive) {t['ours']:.3f} s, "
              f"curl active {t['curl active']:.3f} s; time ratio {t['ours'] / t['curl active']:.3f} "
              f"(target <= 1.2)", flush=True)
        curl_active_small = t["curl active"]

        # The whole job: vutra fetching the same files as 1,000 entries of its instructions,
        # credentials fetch, login and results file included.
        job = os.path.join(work, "job")
        dd = os.path.join(job, "data", "ann") + "/"
        for d in ("site/oth/sec", "data/ann/updates", "data/ann/err"):
            os.makedirs(os.path.join(job, d))
        passphrase = secrets.token_hex(6)
        sealed = subprocess.run([os.path.join(BIN, "vutra-seal"), f"127.0.0.1:{ftp_port}", USER],
                                input=PASSWORD + "\n", capture_output=True, text=True, check=True,
                                env=dict(env, VUTRA_CREDENTIALS_PASSPHRASE=passphrase)).stdout
        with open(os.path.join(job, "site/oth/sec/ftp.xml"), "w") as f:
            f.write(sealed)
        with open(dd + "vars.xml", "w") as f:
            f.write('<vars ver="2" ftp_src="files">')
            for n in small:
                f.write(f'<file title="{n}" pname="{n}" name="{n}"/>')
            f.write("</vars>")
        with open(os.path.join(job, "env.xml"), "w") as f:
            f.write(f"<env><app_ver>5.2.1</app_ver><data_dir>{job}/data/</data_dir>"
                    f"<this_user_app_data_dir>{dd}</this_user_app_data_dir><silent>true</silent></env>")
        site, site_port = start_server(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "servers",
                                                                          "site_server.py"),
                                        "--root", os.path.join(job, "site")], env)
        servers.append(site)
        job_env = dict(env, VUTRA_UI="headless", VUTRA_SITE_HOST=f"127.0.0.1:{site_port}",
                       VUTRA_SITE_SCHEME="http", VUTRA_CREDENTIALS_PASSPHRASE=passphrase)
        best = None
        for _ in range(ROUNDS):
            shutil.rmtree(dd + "updates")
            os.makedirs(dd + "updates")
            elapsed, _ = run([os.path.join(BIN, "vutra"), os.path.join(job, "env.xml")], job_env, work)
            with open(dd + "vars_downloaded.xml") as f:
                if f.read().count('downloaded="1"') != SMALL_COUNT:
                    raise SystemExit("the job did not download every entry")
            best = elapsed if best is None else min(best, elapsed)
        pause = 0.2  # the job's fixed pause after the credentials fetch
        print(f"Whole job, {SMALL_COUNT} entries of 4 KiB: vutra {best:.3f} s ({best - pause:.3f} s without its "
              f"fixed 200 ms pause), curl active {curl_active_small:.3f} s; time ratio "
              f"{(best - pause) / curl_active_small:.3f} (target <= 1.2)", flush=True)

        if os.environ.get("BENCH_CURL_PASSIVE") == "1":
            t, _ = measure({"curl passive": curl("ftp", small)}, small, 1)
            print(f"  curl passive, the same files: {t['curl passive']:.3f} s (one round)", flush=True)
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
