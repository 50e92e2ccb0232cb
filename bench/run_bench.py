# Network benchmark: vutra against the curl tool, on the same loopback servers (vsftpd for FTP,
# nginx for HTTP) in the same run. Started by run-bench.sh; run with Debian's /usr/bin/python3.
#   run_bench.py BIN_DIR
# Environment: BENCH_BIG_MIB (size of the large file, default 1024), BENCH_SMALL_COUNT (default
# 1000 files of 4 KiB), BENCH_ROUNDS (default 5; the median counts), BENCH_DIR (work folder,
# default a new folder under /tmp; removed at the end), BENCH_CURL_PASSIVE=1 (also time curl in
# passive mode on the small files: minutes, for its pause after EPSV).
#
# Every figure is the median of the rounds; ours and curl's runs alternate, so load from other
# work on the machine falls on both. CPU is user + system time of the whole process: on a shared
# machine it is steadier than wall time.
import os
import secrets
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = sys.argv[1]
BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "1024"))
SMALL_COUNT = int(os.environ.get("BENCH_SMALL_COUNT", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
MIB = 1024 * 1024
FTP_USER, FTP_PASSWORD = "anonymous", "bench@example.org"


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(os.urandom(n))
            left -= n


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what):
    for _ in range(200):
        if proc.poll() is not None:
            raise SystemExit(f"{what} did not start (status {proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} does not answer on port {port}")


def start_vsftpd(work, root):
    """Anonymous, read-only, in the foreground on 127.0.0.1; needs root (it changes into the
    ftp account and a secure folder)."""
    port = free_port()
    empty = os.path.join(work, "vsftpd-empty")
    os.makedirs(empty)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\nbackground=NO\n"
                f"anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\nno_anon_password=YES\n"
                f"anon_root={root}\nxferlog_enable=NO\nseccomp_sandbox=NO\nsecure_chroot_dir={empty}\n")
    p = subprocess.Popen(["/usr/sbin/vsftpd", conf])
    wait_port(port, p, "vsftpd")
    return p, port


def start_nginx(work, root):
    port = free_port()
    prefix = os.path.join(work, "nginx")
    os.makedirs(prefix)
    temps = "".join(f"  {k}_temp_path {prefix}/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(("user root;\n" if os.geteuid() == 0 else "") +
                f"daemon off;\nworker_processes 1;\npid {prefix}/nginx.pid;\nerror_log stderr warn;\n"
                f"events {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n  sendfile on;\n"
                f"  default_type application/octet-stream;\n{temps}"
                f"  server {{ listen 127.0.0.1:{port}; root {root}; }}\n}}\n")
    p = subprocess.Popen(["/usr/sbin/nginx", "-p", prefix, "-c", os.path.join(prefix, "nginx.conf"), "-e", "stderr"])
    wait_port(port, p, "nginx")
    return p, port


def run(cmd, env, work):
    """Wall seconds, CPU seconds (user + system), peak memory (max RSS, KiB) of one process, which
    must succeed, and the longest gap between abort checks it reports (ms, bench_net only). GNU
    time reads the first three: a child forked from this Python process would inherit its RSS."""
    stats = os.path.join(work, "stats")
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + cmd, env=env, stderr=subprocess.PIPE,
                       text=True)
    wall = time.perf_counter() - t0
    gap = None
    for line in p.stderr.splitlines():
        if line.startswith("abort checks:"):
            gap = float(line.split()[-2])
        else:
            print(line, file=sys.stderr)
    if p.returncode != 0:
        raise SystemExit(f"failed ({p.returncode}): {' '.join(cmd[:3])}")
    with open(stats) as f:
        user, system, rss = f.read().split()[-3:]
    return wall, float(user) + float(system), int(rss), gap


def cancel_latency(cmd, env, work, updates):
    """Milliseconds from the Cancel click (the headless front end clicks it at the first yield
    after 50 %) to the end of the program, read from the transcript through a FIFO."""
    fifo = os.path.join(work, "transcript.fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    p = subprocess.Popen(cmd, env=dict(env, VUTRA_TRANSCRIPT=fifo, VUTRA_HEADLESS_CANCEL_AT_PERCENT="50"),
                         stderr=subprocess.DEVNULL)
    click, seen = None, b""
    try:
        while click is None and p.poll() is None:
            if select.select([fd], [], [], 0.005)[0]:
                try:
                    seen += os.read(fd, 65536)
                except BlockingIOError:
                    continue
                if b'"CloseWindow"' in seen:
                    click = time.perf_counter()
                seen = seen[-200:]
        p.wait()
        end = time.perf_counter()
    finally:
        os.close(fd)
    if p.returncode != 2 or click is None:
        raise SystemExit(f"the cancelled job ended with status {p.returncode} (expected 2), click seen: {click is not None}")
    # A Cancel keeps the download's part (and its record, once one was saved) for the next run to
    # resume; nothing else may be left. The part goes, so that every round starts afresh.
    left = [n for n in os.listdir(updates) if not (n.startswith(".") and n.endswith((".part", ".part.json")))]
    if left:
        raise SystemExit(f"the cancelled job left {left}")
    for n in os.listdir(updates):
        os.unlink(os.path.join(updates, n))
    return (end - click) * 1000


def clear(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def check(folder, names, size):
    for name in names:
        got = os.path.getsize(os.path.join(folder, name))
        if got != size:
            raise SystemExit(f"{name}: {got} bytes, expected {size}")


def main():
    if os.geteuid() != 0:
        raise SystemExit("run_bench.py: vsftpd's anonymous mode needs root; run the benchmark as root")
    work = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="vutra-bench-", dir="/tmp")
    os.chmod(work, 0o755)
    servers = []
    try:
        # One tree for both servers: the FTP job reads files/updates over FTP, the HTTP job the
        # same folder over HTTP, and the FTP job's credentials come from oth/sec on the web site.
        root = os.path.join(work, "srv")
        files = os.path.join(root, "files", "updates")
        os.makedirs(files)
        os.makedirs(os.path.join(root, "oth", "sec"))
        small = [f"s{i:04d}.bin" for i in range(SMALL_COUNT)]
        sizes = {"big.bin": BIG_MIB * MIB, "mid.bin": 10 * MIB}
        sizes.update({n: 4096 for n in small})
        print(f"preparing {BIG_MIB} MiB, 10 MiB and {SMALL_COUNT} x 4 KiB in {work}", flush=True)
        for name, size in sizes.items():
            write_random(os.path.join(files, name), size)
        for d in (root, os.path.join(root, "files"), files):
            os.chmod(d, 0o755)

        conf = os.path.join(work, "vutra.conf")  # no machine or user setting reaches the runs
        open(conf, "w").close()
        env = dict(os.environ, VUTRA_CONFIG=conf, VUTRA_FTP_TLS="off")
        ftp, ftp_port = start_vsftpd(work, root)
        servers.append(ftp)
        http, http_port = start_nginx(work, root)
        servers.append(http)
        ftp_base = f"ftp://127.0.0.1:{ftp_port}/files/updates"
        http_base = f"http://127.0.0.1:{http_port}/files/updates"

        passphrase = secrets.token_hex(6)
        sealed = subprocess.run([os.path.join(BIN, "vutra-seal"), f"127.0.0.1:{ftp_port}", FTP_USER],
                                input=FTP_PASSWORD + "\n", capture_output=True, text=True, check=True,
                                env=dict(env, VUTRA_CREDENTIALS_PASSPHRASE=passphrase)).stdout
        with open(os.path.join(root, "oth", "sec", "ftp.xml"), "w") as f:
            f.write(sealed)
        job_env = dict(env, VUTRA_UI="headless", ERRS_REPORT_DIR=os.path.join(work, "reports"), VUTRA_SITE_HOST=f"127.0.0.1:{http_port}", VUTRA_SITE_SCHEME="http",
                       VUTRA_CREDENTIALS_PASSPHRASE=passphrase)

        jobs = {}

        def job(key, names, http):
            """An environment file and instructions for one vutra job over the given files."""
            folder = os.path.join(work, "job-" + key)
            dd = os.path.join(folder, "data") + "/"
            for d in ("updates", "err", "http"):
                os.makedirs(dd + d)
            with open(dd + "vars.xml", "w") as f:
                # The FTP job fetches files/<pname>, the HTTP job files/updates/<name>.
                f.write('<vars ver="2" ftp_src="files">')
                for n in names:
                    f.write(f'<file title="{n}" pname="updates/{n}" name="{n}"/>')
                f.write("</vars>")
            with open(os.path.join(folder, "env.xml"), "w") as f:
                f.write(f"<env><app_ver>5.2.1</app_ver><data_dir>{dd}</data_dir>"
                        f"<this_user_app_data_dir>{dd}</this_user_app_data_dir><silent>true</silent></env>")
            jobs[key] = (dd, names, dict(job_env, VUTRA_HTTP_JOB="1" if http else "0"))
            return [os.path.join(BIN, "vutra"), os.path.join(folder, "env.xml")]

        def done_job(key):
            dd, names, _ = jobs[key]
            with open(dd + "vars_downloaded.xml") as f:
                if f.read().count('downloaded="1"') != len(names):
                    raise SystemExit(f"the {key} job did not download every entry")
            check(dd + "updates", names, sizes[names[0]])
            clear(dd + "updates")

        out = os.path.join(work, "out")
        os.makedirs(out)

        def curl(kind, names, *extra):
            # One curl process for all names: it reuses one connection, as vutra does.
            cfg = os.path.join(work, f"curl-{kind}-{names[0]}-{len(names)}{''.join(extra)}.cfg")
            with open(cfg, "w") as f:
                base = ftp_base if kind == "ftp" else http_base
                for n in names:
                    f.write(f'url = "{base}/{n}"\noutput = "{out}/{n}"\n')
            return ["curl", "-sS", "--fail", "-K", cfg, *extra]

        # name: (command, environment, finished-check)
        cases = {}

        def case(name, cmd, env_, after):
            cases[name] = (cmd, env_, after)

        for kind, http in (("ftp", False), ("http", True)):
            for f in ("big.bin", "mid.bin"):
                key = f"{kind}-{f}"
                case(f"vutra {key}", job(key, [f], http), jobs[key][2], lambda k=key: done_job(k))
                case(f"curl {key}", curl(kind, [f]), env, lambda f=f: (check(out, [f], sizes[f]), clear(out)))
        case("vutra ftp-small", job("ftp-small", small, False), jobs["ftp-small"][2], lambda: done_job("ftp-small"))
        # curl 7.88 in passive mode often pauses about a second after an EPSV reply from vsftpd
        # (minutes for 1,000 files); active mode shows curl without that pause, and is the
        # reference. BENCH_CURL_PASSIVE=1 times passive mode as well.
        case("curl ftp-small active", curl("ftp", small, "-P", "-"), env, lambda: (check(out, small, 4096), clear(out)))
        if os.environ.get("BENCH_CURL_PASSIVE") == "1":
            case("curl ftp-small", curl("ftp", small), env, lambda: (check(out, small, 4096), clear(out)))
        # One 4 KiB file: the fixed cost of a whole run beside curl's.
        case("vutra ftp-one", job("ftp-one", small[:1], False), jobs["ftp-one"][2], lambda: done_job("ftp-one"))
        case("vutra http-one", job("http-one", small[:1], True), jobs["http-one"][2], lambda: done_job("http-one"))
        case("curl ftp-one", curl("ftp", small[:1]), env, lambda: (check(out, small[:1], 4096), clear(out)))
        case("curl http-one", curl("http", small[:1]), env, lambda: (check(out, small[:1], 4096), clear(out)))
        # The client components alone (no job around them), for choosing the receive buffer.
        with open(os.path.join(work, "big.list"), "w") as f:
            f.write("big.bin\n")
        case("client ftp-big.bin",
             [os.path.join(BIN, "bench_net"), "ftp", f"127.0.0.1:{ftp_port}", FTP_USER, "files/updates", out,
              os.path.join(work, "big.list")], dict(env, BENCH_FTP_PASSWORD=FTP_PASSWORD),
             lambda: (check(out, ["big.bin"], sizes["big.bin"]), clear(out)))
        case("client http-big.bin",
             [os.path.join(BIN, "bench_net"), "http", http_base, out, os.path.join(work, "big.list")], env,
             lambda: (check(out, ["big.bin"], sizes["big.bin"]), clear(out)))

        results = {name: [] for name in cases}
        cancels = []
        for r in range(ROUNDS):
            for name, (cmd, env_, after) in cases.items():
                results[name].append(run(cmd, env_, work))
                after()
            dd = jobs["ftp-big.bin"][0]
            cancels.append(cancel_latency(cases["vutra ftp-big.bin"][0], jobs["ftp-big.bin"][2], work, dd + "updates"))
            print(f"round {r + 1} of {ROUNDS} done", flush=True)

        def med(name, i):
            return statistics.median(x[i] for x in results[name])

        load = os.getloadavg()
        print(f"\nmedians of {ROUNDS} rounds; load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} "
              f"on {os.cpu_count()} cores", flush=True)
        print(f"{'':34} {'vutra s':>8} {'curl s':>8} {'ratio':>6}   {'vutra CPU':>9} {'curl CPU':>8} {'ratio':>6}")

        def row(label, ours, theirs):
            w, c = med(ours, 0), med(theirs, 0)
            wc, cc = med(ours, 1), med(theirs, 1)
            def ratio(a, b):
                return f"{a / b:6.2f}" if b > 0 else "     -"
            print(f"{label:34} {w:8.3f} {c:8.3f} {ratio(w, c)}   {wc:9.3f} {cc:8.3f} {ratio(wc, cc)}", flush=True)

        big = f"{BIG_MIB} MiB" if BIG_MIB != 1024 else "1 GiB"
        row(f"FTP {big}, whole job", "vutra ftp-big.bin", "curl ftp-big.bin")
        row(f"HTTP {big}, whole job", "vutra http-big.bin", "curl http-big.bin")
        row(f"FTP {SMALL_COUNT} x 4 KiB, whole job", "vutra ftp-small", "curl ftp-small active")
        print(f"{'':34} (curl in active mode; vutra passive)")
        if "curl ftp-small" in results:
            print(f"{'':34} (curl passive {med('curl ftp-small', 0):.3f} s)")
        row(f"FTP {big}, client alone", "client ftp-big.bin", "curl ftp-big.bin")
        row(f"HTTP {big}, client alone", "client http-big.bin", "curl http-big.bin")
        row("FTP one 4 KiB file, whole job", "vutra ftp-one", "curl ftp-one")
        row("HTTP one 4 KiB file, whole job", "vutra http-one", "curl http-one")
        # vutra-seal derives the same three keys the job derives to decipher the credentials.
        seal = []
        for _ in range(3):
            t0 = time.perf_counter()
            subprocess.run([os.path.join(BIN, "vutra-seal"), "127.0.0.1", FTP_USER], input=FTP_PASSWORD + "\n",
                           capture_output=True, text=True, check=True,
                           env=dict(env, VUTRA_CREDENTIALS_PASSPHRASE=passphrase))
            seal.append(time.perf_counter() - t0)
        kdf = statistics.median(seal) * 1000
        ftp_fixed = (med("vutra ftp-one", 0) - med("curl ftp-one", 0)) * 1000
        http_fixed = (med("vutra http-one", 0) - med("curl http-one", 0)) * 1000
        print(f"  fixed cost beside curl's: FTP job {ftp_fixed:.0f} ms, of which 200 ms are the pause after the "
              f"credentials fetch and at most {kdf:.0f} ms the key derivation of three values (a whole "
              f"vutra-seal run, which derives the same keys); HTTP job {http_fixed:.0f} ms", flush=True)
        gaps = [x[3] for k in ("client ftp-big.bin", "client http-big.bin") for x in results[k] if x[3] is not None]
        print(f"Cancel during the FTP {big} job: click to end of program {statistics.median(cancels):.1f} ms "
              f"(median; largest {max(cancels):.1f} ms); the click is seen at the next abort check, "
              + (f"at most {max(gaps):.1f} ms apart in the client runs" if gaps else "(no abort-check figures)"),
              flush=True)
        for kind in ("ftp", "http"):
            m10, mbig = max(x[2] for x in results[f"vutra {kind}-mid.bin"]), max(x[2] for x in results[f"vutra {kind}-big.bin"])
            c10, cbig = max(x[2] for x in results[f"curl {kind}-mid.bin"]), max(x[2] for x in results[f"curl {kind}-big.bin"])
            print(f"{kind.upper()} job peak RSS (largest of the rounds): vutra {m10} KiB for 10 MiB, {mbig} KiB for "
                  f"{big} ({mbig - m10:+d} KiB); curl {c10} / {cbig} KiB", flush=True)
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
