# Network benchmark: vutra against the curl tool, on the same loopback servers (vsftpd for FTP,
# nginx for HTTP) in the same run. Started by run-bench.sh; run with Debian's /usr/bin/python3.
#   run_bench.py BIN_DIR
# Environment: BENCH_BIG_MIB (size of the large file, default 1024), BENCH_SMALL_COUNT (default
# 1000 files of 4 KiB), BENCH_ROUNDS (default 5; the median counts), BENCH_DIR (work folder,
# default a new folder under /tmp; removed at the end), BENCH_CURL_PASSIVE=1 (also time curl in
# passive mode on the small files: slow, for its pause after EPSV; README.md).
# BENCH_ONLY=a,b,... runs only those parts: throughput (the figures against vsftpd and nginx),
# signed (the cost of verification: the same jobs with and without update_keys, also against
# vsftpd and nginx), latency (small files with 20 ms added to every command, connections = 1, 4
# and 8 against curl one at a time and curl -Z; and HTTPS from nginx offering HTTP/2), cut,
# killed, flaky, rate (the misbehaving servers), or resume for the last four.
# BENCH_RESUME_ROUNDS (default 1) rounds of the misbehaving servers' scenarios: their back-off
# waits are real seconds. BENCH_LATENCY_LARGE_ROUNDS (default 1, at most BENCH_ROUNDS; 0 leaves
# them out) rounds of the latency part's 1,000-file cases, which take minutes each.
# release (release day: N clients at once against a vsftpd with max_clients = 20): BENCH_RELEASE_COUNTS
# (default 100,300) the bounded crowds, BENCH_RELEASE_LARGE (default 1000; 0 leaves it out) one
# without a bound where the machine holds it, BENCH_RELEASE_TIMEOUT (seconds) kills what still runs.
# BENCH_VUTRA: the vutra binary to measure (default BIN_DIR/vutra); BENCH_VSFTPD: vsftpd's binary.
#
# Every figure is the median of the rounds; ours and curl's runs alternate, so load from other
# work on the machine falls on both. CPU is user + system time of the whole process: on a shared
# machine it is steadier than wall time. Each figure that has a bound is printed with it and
# PASS or FAIL; the exit status is 1 when any failed.
import collections
import fcntl
import filecmp
import hashlib
import json
import os
import secrets
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(os.path.dirname(HERE), "tests", "servers")
BIN = sys.argv[1]
# The vutra under test; the other tools (vutra-seal, bench_net) come from BIN.
VUTRA = os.path.abspath(os.environ.get("BENCH_VUTRA") or os.path.join(BIN, "vutra"))
BIG_MIB = int(os.environ.get("BENCH_BIG_MIB", "1024"))
SMALL_COUNT = int(os.environ.get("BENCH_SMALL_COUNT", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
RESUME_ROUNDS = int(os.environ.get("BENCH_RESUME_ROUNDS", "1"))
LATENCY_LARGE_ROUNDS = int(os.environ.get("BENCH_LATENCY_LARGE_ROUNDS", "1"))
LATENCY_DELAY = 0.02  # the latency part's servers handle every command and request this late
LATENCY_COUNTS = (100, 1000)  # files of 4 KiB
LATENCY_CONNECTIONS = (1, 4, 8)
MIB = 1024 * 1024
FTP_USER, FTP_PASSWORD = "anonymous", "bench@example.org"
PARTS = {"throughput", "signed", "latency", "cut", "killed", "flaky", "rate", "release"}
RESUME = ["cut", "killed", "flaky", "rate"]
VERDICTS = []
RELEASE_MAX_CLIENTS = 20  # the release-day server's max_clients
RELEASE_FILES = 10  # of 1 MiB, for each release-day client
RELEASE_CONNECTIONS = (1, 4)
# A release-day client: wait (at most 120 s) for a shared lock on the gate ($0), then run.
GATED = 'exec 9<"$0" && flock -s -w 120 9 || exit 99; exec 9<&- "$@"'
# Debian's vsftpd conflicts with other FTP servers' packages; run-bench.sh then unpacks its own.
VSFTPD = os.environ.get("BENCH_VSFTPD") or "/usr/sbin/vsftpd"



def file_sha256(path):
    """The SHA-256 of a file, in hexadecimal."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

def verdict(ok):
    """PASS or FAIL, remembered for the exit status."""
    VERDICTS.append(ok)
    return "PASS" if ok else "FAIL"


def selected_parts():
    chosen = set()
    for word in filter(None, os.environ.get("BENCH_ONLY", "").split(",")):
        if word == "resume":
            chosen.update(RESUME)
        elif word in PARTS:
            chosen.add(word)
        else:
            raise SystemExit(f"BENCH_ONLY: unknown part {word!r} (throughput, signed, latency, cut, killed, flaky, "
                             "rate, resume, release)")
    return chosen or set(PARTS)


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


def start_vsftpd(work, root, extra=""):
    """Anonymous, read-only, in the foreground on 127.0.0.1; needs root (it changes into the
    ftp account and a secure folder). `extra`: more configuration lines."""
    port = free_port()
    own = tempfile.mkdtemp(prefix="vsftpd-", dir=work)  # each part starts its own
    empty = os.path.join(own, "empty")
    os.makedirs(empty)
    conf = os.path.join(own, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write(f"listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port={port}\nbackground=NO\n"
                f"anonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\nno_anon_password=YES\n"
                f"anon_root={root}\nxferlog_enable=NO\nseccomp_sandbox=NO\nsecure_chroot_dir={empty}\n{extra}")
    p = subprocess.Popen([VSFTPD, conf])
    wait_port(port, p, "vsftpd")
    return p, port


def start_nginx(work, root, tls=None, clients=64):
    """In the foreground on 127.0.0.1; with tls = (certificate, key) over HTTPS, offering HTTP/2;
    `clients` connections at once (the listen queue and open files sized for them)."""
    port = free_port()
    prefix = tempfile.mkdtemp(prefix="nginx-", dir=work)  # each part starts its own
    backlog = f" backlog={clients}" if clients > 511 else ""  # nginx's own is 511
    listen = (f"listen 127.0.0.1:{port} ssl http2{backlog}; ssl_certificate {tls[0]}; ssl_certificate_key {tls[1]};"
              if tls else f"listen 127.0.0.1:{port}{backlog};")
    temps = "".join(f"  {k}_temp_path {prefix}/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(("user root;\n" if os.geteuid() == 0 else "") +
                f"daemon off;\nworker_processes 1;\npid {prefix}/nginx.pid;\nerror_log stderr warn;\n"
                + (f"worker_rlimit_nofile {2 * clients + 64};\n" if clients > 64 else "") +
                f"events {{ worker_connections {clients}; }}\nhttp {{\n  access_log off;\n  sendfile on;\n"
                f"  default_type application/octet-stream;\n{temps}"
                f"  server {{ {listen} root {root}; }}\n}}\n")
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
    # A cancelled download may keep its hidden part and record for the next run, nothing else (no
    # temporary file); they go, so that the next round downloads the whole file again.
    left = [n for n in os.listdir(updates) if not (n.startswith(".") and n.endswith((".part", ".part.json")))]
    if left:
        raise SystemExit(f"the cancelled job left {left}")
    clear(updates)
    return (end - click) * 1000


def seal_credentials(env, passphrase, host, user, password):
    """A credentials document for the FTP job, sealed with the run's pass phrase."""
    return subprocess.run([os.path.join(BIN, "vutra-seal"), host, user], input=password + "\n",
                          capture_output=True, text=True, check=True,
                          env=dict(env, VUTRA_CREDENTIALS_PASSPHRASE=passphrase)).stdout


def job_environment(env, work, passphrase, site, scheme="http"):
    """The environment of a headless job at curl's priority (background = 0) whose site (the FTP
    job's credentials document, the HTTP job's files) is `site`."""
    return dict(env, VUTRA_UI="headless", ERRS_REPORT_DIR=os.path.join(work, "reports"), VUTRA_SITE_HOST=site,
                VUTRA_SITE_SCHEME=scheme, VUTRA_CREDENTIALS_PASSPHRASE=passphrase, VUTRA_BACKGROUND="0")


def job_files(folder, names, sha256=None):
    """The data folder, instructions and environment file of one vutra job over `names` in a new
    folder; the command that runs the job and its data folder (ending in "/"). The FTP job fetches
    files/updates/<name> (ftp_src "files", pname updates/<name>), the HTTP job
    /files/updates/<name>. `sha256` maps names to the digest their entries carry."""
    dd = os.path.join(folder, "data") + "/"
    for d in ("updates", "err", "http"):
        os.makedirs(dd + d)
    with open(dd + "vars.xml", "w") as f:
        f.write('<vars ver="2" ftp_src="files">')
        for n in names:
            digest = f' sha256="{sha256[n]}"' if sha256 and n in sha256 else ""
            f.write(f'<file title="{n}" pname="updates/{n}" name="{n}"{digest}/>')
        f.write("</vars>")
    with open(os.path.join(folder, "env.xml"), "w") as f:
        f.write(f"<env><app_ver>5.2.1</app_ver><data_dir>{dd}</data_dir>"
                f"<this_user_app_data_dir>{dd}</this_user_app_data_dir><silent>true</silent></env>")
    return [VUTRA, os.path.join(folder, "env.xml")], dd


def clear(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def check(folder, names, size):
    for name in names:
        got = os.path.getsize(os.path.join(folder, name))
        if got != size:
            raise SystemExit(f"{name}: {got} bytes, expected {size}")


def throughput(work, env, passphrase, servers):
    """The figures against vsftpd and nginx: 1 GiB, 1,000 small files, the fixed cost, Cancel, memory."""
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
    # Three more names of the large file, for a Cancel with four transfers under way.
    big4 = ["big.bin"] + [f"big-{i}.bin" for i in (2, 3, 4)]
    for name in big4[1:]:
        os.link(os.path.join(files, "big.bin"), os.path.join(files, name))
    for d in (root, os.path.join(root, "files"), files):
        os.chmod(d, 0o755)

    ftp, ftp_port = start_vsftpd(work, root)
    servers.append(ftp)
    http, http_port = start_nginx(work, root)
    servers.append(http)
    ftp_base = f"ftp://127.0.0.1:{ftp_port}/files/updates"
    http_base = f"http://127.0.0.1:{http_port}/files/updates"

    with open(os.path.join(root, "oth", "sec", "ftp.xml"), "w") as f:
        f.write(seal_credentials(env, passphrase, f"127.0.0.1:{ftp_port}", FTP_USER, FTP_PASSWORD))
    # The comparisons with curl run vutra at curl's priority (background = 0); the large files
    # are timed with background = 1 as well.
    job_env = job_environment(env, work, passphrase, f"127.0.0.1:{http_port}")

    jobs = {}

    def job(key, names, http):
        """An environment file and instructions for one vutra job over the given files."""
        cmd, dd = job_files(os.path.join(work, "job-" + key), names)
        jobs[key] = (dd, names, dict(job_env, VUTRA_HTTP_JOB="1" if http else "0"))
        return cmd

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
            if f == "big.bin":
                case(f"vutra {key} background", cases[f"vutra {key}"][0], dict(jobs[key][2], VUTRA_BACKGROUND="1"),
                     lambda k=key: done_job(k))
            case(f"curl {key}", curl(kind, [f]), env, lambda f=f: (check(out, [f], sizes[f]), clear(out)))
    case("vutra ftp-small", job("ftp-small", small, False), jobs["ftp-small"][2], lambda: done_job("ftp-small"))
    # curl in passive mode pauses after an EPSV reply from vsftpd (README.md); active mode shows
    # curl without that pause, and is the reference. BENCH_CURL_PASSIVE=1 times passive mode as
    # well.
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
    cancels, cancels4 = [], []
    cmd4 = job("ftp-big4", big4, False)
    env4 = dict(jobs["ftp-big4"][2], VUTRA_CONNECTIONS="4")
    for r in range(ROUNDS):
        for name, (cmd, env_, after) in cases.items():
            results[name].append(run(cmd, env_, work))
            after()
        dd = jobs["ftp-big.bin"][0]
        cancels.append(cancel_latency(cases["vutra ftp-big.bin"][0], jobs["ftp-big.bin"][2], work, dd + "updates"))
        cancels4.append(cancel_latency(cmd4, env4, work, jobs["ftp-big4"][0] + "updates"))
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
    row("  the same with background = 1", "vutra ftp-big.bin background", "curl ftp-big.bin")
    row(f"HTTP {big}, whole job", "vutra http-big.bin", "curl http-big.bin")
    row("  the same with background = 1", "vutra http-big.bin background", "curl http-big.bin")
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
    print(f"Cancel with connections = 4, four {big} files under way: click to end of program "
          f"{statistics.median(cancels4):.1f} ms (median; largest {max(cancels4):.1f} ms); nothing placed", flush=True)
    for kind in ("ftp", "http"):
        m10, mbig = max(x[2] for x in results[f"vutra {kind}-mid.bin"]), max(x[2] for x in results[f"vutra {kind}-big.bin"])
        c10, cbig = max(x[2] for x in results[f"curl {kind}-mid.bin"]), max(x[2] for x in results[f"curl {kind}-big.bin"])
        print(f"{kind.upper()} job peak RSS (largest of the rounds): vutra {m10} KiB for 10 MiB, {mbig} KiB for "
              f"{big} ({mbig - m10:+d} KiB); curl {c10} / {cbig} KiB", flush=True)

    # The bounds: throughput (curl's time / vutra's, whole job, same priority) and the small files.
    print(flush=True)
    for kind in ("ftp", "http"):
        # With the part's record kept durable, on loopback: CPU at most 0.6 and wall at most 0.9 of
        # curl's (whole job, same priority).
        ratio = med(f"vutra {kind}-big.bin", 1) / med(f"curl {kind}-big.bin", 1)
        print(f"CPU, {kind.upper()} {big} whole job, background = 0: {ratio:.2f} x curl's (bound <= 0.60) "
              f"{verdict(ratio <= 0.6)}", flush=True)
        ratio = med(f"vutra {kind}-big.bin", 0) / med(f"curl {kind}-big.bin", 0)
        print(f"wall, {kind.upper()} {big} whole job, background = 0: {ratio:.2f} x curl's (bound <= 0.90) "
              f"{verdict(ratio <= 0.9)}", flush=True)
        ratio = med(f"curl {kind}-big.bin", 0) / med(f"vutra {kind}-big.bin background", 0)
        print(f"throughput, {kind.upper()} {big} whole job, background = 1: {ratio:.2f} x curl's (no bound: curl "
              f"runs at normal priority)", flush=True)
    ratio = med("vutra ftp-small", 0) / med("curl ftp-small active", 0)
    print(f"time, FTP {SMALL_COUNT} x 4 KiB whole job: {ratio:.2f} x curl's (bound <= 1.20) {verdict(ratio <= 1.2)}",
          flush=True)
def signed_cost(work, env, passphrase, servers):
    """The cost of verification: the whole job for the large file and for the small files, FTP and
    HTTP, with update_keys set (the signed manifest fetched and checked, each file's SHA-256
    computed against it) and without, run in pairs in the same rounds. Each pair gives a ratio
    (with / without); the medians of those ratios are printed."""
    root = os.path.join(work, "sig-srv")
    files = os.path.join(root, "files", "updates")
    os.makedirs(files)
    os.makedirs(os.path.join(root, "oth", "sec"))
    small = [f"s{i:04d}.bin" for i in range(SMALL_COUNT)]
    sizes = {"big.bin": BIG_MIB * MIB}
    sizes.update({n: 4096 for n in small})
    print(f"\nthe cost of verification: preparing {BIG_MIB} MiB and {SMALL_COUNT} x 4 KiB in {root}", flush=True)
    for name, size in sizes.items():
        # The throughput part's files when it ran: hard links, no second copy.
        earlier = os.path.join(work, "srv", "files", "updates", name)
        if os.path.exists(earlier):
            os.link(earlier, os.path.join(files, name))
        else:
            write_random(os.path.join(files, name), size)
    for d in (root, os.path.join(root, "files"), files):
        os.chmod(d, 0o755)

    # The maker's side: a key outside the served tree; the HTTP job's folder (files/updates/,
    # paths are the entries' names) and the FTP job's (files/, the folder it enters; paths are the
    # entries' pnames). The inner folder's pair is its own: the outer manifest leaves it out.
    seal = os.path.join(BIN, "vutra-seal")
    key = os.path.join(work, "maker.pem")
    # The first line is the key; the second, its fingerprint, is for people.
    pub = subprocess.run([seal, "keygen", key], capture_output=True, text=True, check=True).stdout.splitlines()[0]
    signing = {}
    for folder in (files, os.path.join(root, "files")):
        t0 = time.perf_counter()
        subprocess.run([seal, "sign", folder, "--key", key, "--manifest-version", "1", "--expires-days", "1"],
                       capture_output=True, text=True, check=True)
        signing[folder] = time.perf_counter() - t0
        subprocess.run([seal, "verify", folder, "--pub", pub], capture_output=True, text=True, check=True)

    ftp, ftp_port = start_vsftpd(work, root)
    servers.append(ftp)
    http, http_port = start_nginx(work, root)
    servers.append(http)
    with open(os.path.join(root, "oth", "sec", "ftp.xml"), "w") as f:
        f.write(seal_credentials(env, passphrase, f"127.0.0.1:{ftp_port}", FTP_USER, FTP_PASSWORD))
    job_env = job_environment(env, work, passphrase, f"127.0.0.1:{http_port}")

    def job(key_, names, http_, signed):
        """Command, environment and data folder of one job; each variant has its own data folder."""
        cmd, dd = job_files(os.path.join(work, "sig-job-" + key_ + ("-signed" if signed else "")), names)
        e = dict(job_env, VUTRA_HTTP_JOB="1" if http_ else "0")
        if signed:
            e["VUTRA_UPDATE_KEYS"] = pub
        return cmd, e, dd

    def done(dd, names, signed, label):
        with open(dd + "vars_downloaded.xml") as f:
            if f.read().count('downloaded="1"') != len(names):
                raise SystemExit(f"{label}: the job did not download every entry")
        # Proof that the signed run took the manifest path: the version it accepted is kept.
        if signed != os.path.exists(dd + "vutra-manifest-state.xml"):
            raise SystemExit(f"{label}: the manifest state file is {'missing' if signed else 'there'}; "
                             "does this vutra verify manifests?")
        check(dd + "updates", names, sizes[names[0]])
        clear(dd + "updates")

    big = f"{BIG_MIB} MiB" if BIG_MIB != 1024 else "1 GiB"
    cases = []  # (label, [(cmd, env, dd) without, with], names)
    for kind, http_ in (("FTP", False), ("HTTP", True)):
        cases.append((f"{kind} {big}, whole job", [job(f"{kind}-big", ["big.bin"], http_, s) for s in (False, True)],
                      ["big.bin"]))
        cases.append((f"{kind} {SMALL_COUNT} x 4 KiB, whole job",
                      [job(f"{kind}-small", small, http_, s) for s in (False, True)], small))
    figures = {label: [] for label, _, _ in cases}  # per round: (without, with) of run()'s figures
    for r in range(ROUNDS):
        for label, variants, names in cases:
            # Alternate which goes first, so that a trend in the machine's load falls on both.
            order = (0, 1) if r % 2 == 0 else (1, 0)
            got = [None, None]
            for i in order:
                cmd, e, dd = variants[i]
                got[i] = run(cmd, e, work)
                done(dd, names, i == 1, label)
            figures[label].append(got)
        print(f"round {r + 1} of {ROUNDS} done", flush=True)

    load = os.getloadavg()
    print(f"\nthe cost of verification (update_keys): medians of {ROUNDS} paired rounds; ratio = the median of "
          f"each round's with / without; load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} "
          f"on {os.cpu_count()} cores", flush=True)
    print(f"{'':34} {'without s':>9} {'with s':>8} {'ratio':>6}   {'without CPU':>11} {'with CPU':>8} {'ratio':>6}")
    for label, _, _ in cases:
        pairs = figures[label]
        def m(i, j):
            return statistics.median(p[i][j] for p in pairs)
        def ratio(j):
            rs = [p[1][j] / p[0][j] for p in pairs if p[0][j] > 0]
            return f"{statistics.median(rs):6.2f}" if rs else "     -"
        print(f"{label:34} {m(0, 0):9.3f} {m(1, 0):8.3f} {ratio(0)}   {m(0, 1):11.3f} {m(1, 1):8.3f} {ratio(1)}",
              flush=True)
    sizes_text = ", ".join(f"{os.path.relpath(folder, root)}/: {os.path.getsize(os.path.join(folder, 'vutra-manifest.xml'))} "
                           f"bytes, signed in {signing[folder]:.2f} s" for folder in signing)
    print(f"  manifests ({SMALL_COUNT + 1} files each): {sizes_text}", flush=True)


def latency(work, env, passphrase, servers):
    """Small files over a long round trip: the tests' own FTP and HTTP servers handle every command
    and request LATENCY_DELAY late, and the whole job with connections = 1, 4 and 8 is timed
    against one curl process fetching the files one after another over one connection and against
    curl -Z with 4 and 8 transfers at once; then, without a delay, over HTTPS from nginx offering
    HTTP/2. Ratios are the medians of each round's ratios."""
    started = time.perf_counter()
    load = os.getloadavg()
    delay_ms = round(LATENCY_DELAY * 1000)
    large_rounds = min(ROUNDS, LATENCY_LARGE_ROUNDS)
    print(f"\nlatency: {delay_ms} ms added to every FTP command and HTTP request; load average at the start "
          f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores", flush=True)
    tree = os.path.join(work, "lat")  # FTP serves tree/files/updates/X, HTTP tree/files as /files/
    files = os.path.join(tree, "files", "updates")
    site_root = os.path.join(work, "lat-site")
    os.makedirs(files)
    os.makedirs(os.path.join(site_root, "oth", "sec"))
    names = [f"l{i:04d}.bin" for i in range(max(LATENCY_COUNTS))]
    for n in names:
        write_random(os.path.join(files, n), 4096)
    for d in (tree, os.path.join(tree, "files"), files):
        os.chmod(d, 0o755)
    password = secrets.token_hex(8)
    delay = str(LATENCY_DELAY)
    # The credentials document comes from a site without the delay: curl fetches none.
    site, site_port = start_loopback("site_server.py", "--root", site_root)
    servers.append(site)
    ftp, ftp_port = start_loopback("ftp_server.py", "--user", "bench", "--password", password, "--root", tree,
                                   "--reply-delay", delay)
    servers.append(ftp)
    http, http_port = start_loopback("http_server.py", "--root", os.path.join(tree, "files"), "--reply-delay", delay)
    servers.append(http)
    with open(os.path.join(site_root, "oth", "sec", "ftp.xml"), "w") as f:
        f.write(seal_credentials(env, passphrase, f"127.0.0.1:{ftp_port}", "bench", password))
    cert, key = os.path.join(work, "lat-cert.pem"), os.path.join(work, "lat-key.pem")
    https_port, https_skipped = None, None
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        https, https_port = start_nginx(work, tree, tls=(cert, key))
        servers.append(https)
    except (OSError, subprocess.CalledProcessError, SystemExit) as e:
        https_skipped = str(e) or type(e).__name__
    out = os.path.join(work, "lat-out")
    os.makedirs(out)

    def same(folder, count):
        for n in names[:count]:
            if not filecmp.cmp(os.path.join(files, n), os.path.join(folder, n), shallow=False):
                raise SystemExit(f"latency: {n} differs from the server's")

    def vutra(kind, count, connections):
        """A whole job over the first `count` files with `connections`; a data folder of its own."""
        key_ = f"{kind}-{count}-c{connections}"
        cmd, dd = job_files(os.path.join(work, "lat-job-" + key_), names[:count])
        if kind == "ftp":
            e = dict(job_environment(env, work, passphrase, f"127.0.0.1:{site_port}"), VUTRA_HTTP_JOB="0")
        elif kind == "http":
            e = dict(job_environment(env, work, passphrase, f"127.0.0.1:{http_port}"), VUTRA_HTTP_JOB="1")
        else:
            e = dict(job_environment(env, work, passphrase, f"127.0.0.1:{https_port}", "https"), VUTRA_HTTP_JOB="1",
                     VUTRA_CA_FILE=cert)
        e["VUTRA_CONNECTIONS"] = str(connections)

        def after():
            with open(dd + "vars_downloaded.xml") as f:
                if f.read().count('downloaded="1"') != count:
                    raise SystemExit(f"latency: the {key_} job did not download every entry")
            os.unlink(dd + "vars_downloaded.xml")  # a later run writes its own
            same(dd + "updates", count)
            clear(dd + "updates")
        return cmd, e, after

    def curl(kind, count, *extra):
        """One curl process for the first `count` files."""
        cfg = os.path.join(work, f"lat-curl-{kind}-{count}.cfg")
        base = {"ftp": f"ftp://127.0.0.1:{ftp_port}", "http": f"http://127.0.0.1:{http_port}",
                "https": f"https://127.0.0.1:{https_port}"}[kind] + "/files/updates"
        with open(cfg, "w") as f:
            for n in names[:count]:
                f.write(f'url = "{base}/{n}"\noutput = "{out}/{n}"\n')
        more = {"ftp": ["-u", f"bench:{password}"], "http": [], "https": ["--cacert", cert, "--http2"]}[kind]
        return (["curl", "-sS", "--no-progress-meter", "--fail", "-K", cfg, *more, *extra], env,
                lambda: (same(out, count), clear(out)))

    # (title, rounds, [(label, (command, environment, check))], bounds: True all, False those of
    # connections = 1 and memory, None none); vutra's and curl's runs alternate, in the reverse
    # order every other round.
    groups = []

    def delayed(count, rounds):
        for kind in ("ftp", "http"):
            cases = []
            for n in LATENCY_CONNECTIONS:
                cases.append((f"vutra connections = {n}", vutra(kind, count, n)))
                cases.append(("curl sequential" if n == 1 else f"curl -Z --parallel-max {n}",
                              curl(kind, count) if n == 1 else curl(kind, count, "-Z", "--parallel-max", str(n))))
            groups.append((f"{kind.upper()} {count:,} x 4 KiB at {delay_ms} ms", rounds, cases, count <= 100))

    delayed(min(LATENCY_COUNTS), ROUNDS)
    if https_port is not None:
        cases = []
        for n in (1, 4):
            cases.append((f"vutra connections = {n}", vutra("https", 100, n)))
            cases.append(("curl --http2 sequential" if n == 1 else f"curl --http2 -Z --parallel-max {n}",
                          curl("https", 100) if n == 1 else curl("https", 100, "-Z", "--parallel-max", str(n))))
        groups.append(("HTTPS 100 x 4 KiB from nginx, HTTP/2 offered, no delay", ROUNDS, cases, None))
    if large_rounds > 0:
        delayed(max(LATENCY_COUNTS), large_rounds)
    if large_rounds < ROUNDS:
        print(f"  the {max(LATENCY_COUNTS):,}-file cases run {large_rounds} round{'s' if large_rounds != 1 else ''} "
              f"(BENCH_LATENCY_LARGE_ROUNDS; 0 leaves them out): at {delay_ms} ms a command one run of them "
              f"takes up to about a minute", flush=True)

    for title, rounds, cases, bounded in groups:
        results = {label: [] for label, _ in cases}
        t0 = time.perf_counter()
        for r in range(rounds):
            for label, (cmd, env_, after) in (cases if r % 2 == 0 else cases[::-1]):
                results[label].append(run(cmd, env_, work))
                after()
        print(f"\n{title}: medians of {rounds} round{'s' if rounds != 1 else ''} ({time.perf_counter() - t0:.0f} s)",
              flush=True)
        print(f"  {'':32} {'wall s':>8} {'CPU s':>7} {'peak RSS KiB':>13}")
        for label, _ in cases:
            got = results[label]
            print(f"  {label:32} {statistics.median(x[0] for x in got):8.3f} "
                  f"{statistics.median(x[1] for x in got):7.3f} {max(x[2] for x in got):13d}", flush=True)

        def ratio(a, b):
            return statistics.median(x[0] / y[0] for x, y in zip(results[a], results[b]))

        # cases alternate: vutra with n connections, then its curl counterpart
        ours, theirs = [label for label, _ in cases[0::2]], [label for label, _ in cases[1::2]]
        shown = []
        for i, label in enumerate(ours):
            shown.append((label, theirs[0]))
            if i:
                shown += [(label, theirs[i]), (label, ours[0])]
        print("  wall-time ratios (the median of each round's): " + "; ".join(
            f"{a.replace('vutra ', '')} / {b.replace('vutra ', '')} {ratio(a, b):.2f}" for a, b in shown), flush=True)
        rss = {label: max(x[2] for x in results[label]) for label in ours}
        print("  peak RSS (the largest of the rounds) against connections = 1: " + "; ".join(
            f"{label.replace('vutra ', '')} {rss[label] / rss[ours[0]]:.2f}" for label in ours[1:]), flush=True)
        if bounded is None:
            continue
        c1, c4 = "vutra connections = 1", "vutra connections = 4"

        def bound(text, figure, limit):
            print(f"latency, {title}, {text}: {figure:.2f} (bound <= {limit:.2f}) {verdict(figure <= limit)}",
                  flush=True)
        if bounded:
            bound("connections = 4 / curl sequential", ratio(c4, "curl sequential"), 0.35)
            bound("connections = 4 / curl -Z --parallel-max 4", ratio(c4, "curl -Z --parallel-max 4"), 1.10)
        bound("connections = 1 / curl sequential", ratio(c1, "curl sequential"), 1.05)
        bound("peak RSS, connections = 4 / connections = 1", rss[c4] / rss[c1], 1.50)
    if https_skipped:
        print(f"\nHTTPS from nginx left out: {https_skipped}", flush=True)
    print(f"\nthe latency part took {time.perf_counter() - started:.0f} s", flush=True)


def start_loopback(script, *args):
    """One of the tests' loopback servers; its port from its first line."""
    p = subprocess.Popen(["/usr/bin/python3", os.path.join(SERVERS, script), *args], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if not line.startswith("PORT "):
        p.kill()
        raise SystemExit(f"{script} {' '.join(args)} did not start")
    return p, int(line.split()[1])


def counted(count_file, name):
    """The bytes each transfer of `name` was sent, in order, from a server's --count file."""
    try:
        with open(count_file) as f:
            return [int(n) for line in f for path, n in [line.rsplit(" ", 1)] if os.path.basename(path) == name]
    except FileNotFoundError:
        return []


def wait_counted(count_file, name, transfers, seconds=3.0):
    """Waits until the server has counted `transfers` transfers of `name`; what it counted."""
    end = time.monotonic() + seconds
    while len(counted(count_file, name)) < transfers and time.monotonic() < end:
        time.sleep(0.01)
    return counted(count_file, name)


def resilience(work, env, passphrase, parts, servers):
    """vutra's whole job against the tests' own servers misbehaving on request, which count the
    bytes they send: a transfer cut once at half, a run killed at half and started again, every
    transfer cut after 8 MiB, and the rate cap; FTP and HTTP each."""
    tree = os.path.join(work, "res")  # FTP serves tree/files/updates/X, HTTP tree/files as /files/
    files = os.path.join(tree, "files", "updates")
    site_root = os.path.join(work, "res-site")
    os.makedirs(files)
    os.makedirs(os.path.join(site_root, "oth", "sec"))
    sources = {"cut": 256 * MIB, "killed": 256 * MIB, "flaky": 64 * MIB, "rate": 32 * MIB}
    sizes = {}
    for part in parts:
        size = sources[part]
        if size not in sizes.values():
            write_random(os.path.join(files, f"src-{size // MIB}.bin"), size)
        sizes[part] = size
    password = secrets.token_hex(8)
    site, site_port = start_loopback("site_server.py", "--root", site_root)
    servers.append(site)
    sealed = {}

    def server(kind, *misbehaviour):
        """A server of `kind` with these misbehaviours and a count file of its own; each file
        name is used by one run only, since the servers count per name."""
        count = os.path.join(work, f"count-{kind}-{len(servers)}")
        if kind == "ftp":
            p, port = start_loopback("ftp_server.py", "--user", "bench", "--password", password, "--root", tree,
                                     "--count", count, *misbehaviour)
        else:
            p, port = start_loopback("http_server.py", "--root", os.path.join(tree, "files"), "--count", count,
                                     *misbehaviour)
        servers.append(p)
        return port, count

    def fresh(source_part, name):
        """A new name for the source file of the part (a hard link: no copy)."""
        size = sizes[source_part]
        os.link(os.path.join(files, f"src-{size // MIB}.bin"), os.path.join(files, name))
        return os.path.join(files, name), size

    def job(kind, port, name, sha256=None, **settings):
        """The command, environment and data folder of a vutra job for one file; `sha256` goes on
        its entry when given."""
        cmd, dd = job_files(os.path.join(work, "res-job-" + name), [name], {name: sha256} if sha256 else None)
        job_env = dict(env, VUTRA_UI="headless", ERRS_REPORT_DIR=os.path.join(work, "reports"),
                       VUTRA_SITE_SCHEME="http", VUTRA_BACKGROUND="0", **settings)
        if kind == "ftp":
            if port not in sealed:
                sealed[port] = seal_credentials(env, passphrase, f"127.0.0.1:{port}", "bench", password)
            with open(os.path.join(site_root, "oth", "sec", "ftp.xml"), "w") as f:
                f.write(sealed[port])
            job_env.update(VUTRA_SITE_HOST=f"127.0.0.1:{site_port}", VUTRA_CREDENTIALS_PASSPHRASE=passphrase,
                           VUTRA_HTTP_JOB="0")
        else:
            job_env.update(VUTRA_SITE_HOST=f"127.0.0.1:{port}", VUTRA_HTTP_JOB="1")
        return cmd, job_env, dd

    def outcome(dd, name, source):
        """What is wrong with the job's end, or None: the entry marked, the file whole, no part left."""
        try:
            with open(dd + "vars_downloaded.xml") as f:
                if 'downloaded="1"' not in f.read():
                    return "the entry is not marked downloaded"
        except FileNotFoundError:
            return "no results file"
        left = sorted(os.listdir(dd + "updates"))
        if left != [name]:
            return f"updates/ holds {left}"
        if not filecmp.cmp(source, os.path.join(dd + "updates", name), shallow=False):
            return "the file differs from the server's"
        return None

    def timed(cmd, job_env):
        t0 = time.perf_counter()
        status = subprocess.run(cmd, env=job_env, stderr=subprocess.DEVNULL).returncode
        return time.perf_counter() - t0, status

    def curl_resuming(kind, port, name, target):
        """curl -C - run again until it succeeds (its --retry does not resume a cut transfer)."""
        url = (f"ftp://127.0.0.1:{port}/files/updates/{name}" if kind == "ftp"
               else f"http://127.0.0.1:{port}/files/updates/{name}")
        auth = ["-u", f"bench:{password}"] if kind == "ftp" else []
        t0 = time.perf_counter()
        for runs in range(1, 21):
            if subprocess.run(["curl", "-sS", "-C", "-", "-o", target, *auth, url],
                              stderr=subprocess.DEVNULL).returncode == 0:
                return time.perf_counter() - t0, runs
        raise SystemExit(f"curl -C - did not finish {name} in 20 runs")

    def show(label, figure, bound, ok, more=""):
        print(f"{label}: {figure} (bound {bound}) {verdict(ok)}{'; ' + more if more else ''}", flush=True)

    def failed(label, why):
        print(f"{label}: {why} FAIL", flush=True)
        VERDICTS.append(False)

    def cut(kind, r):
        K = kind.upper()
        size = sizes["cut"]
        port, count = server(kind, "--cut-once", str(size // 2))
        label = f"cut once, {K} {size // MIB} MiB cut at half, round {r}"
        name = f"cut-{kind}-{r}.bin"
        source, _ = fresh("cut", name)
        cmd, job_env, dd = job(kind, port, name)
        wall, status = timed(cmd, job_env)
        wrong = outcome(dd, name, source) or (f"exit status {status}" if status else None)
        sent = sum(wait_counted(count, name, 2))
        curl_name = f"cut-curl-{kind}-{r}.bin"
        fresh("cut", curl_name)
        target = os.path.join(work, curl_name)
        curl_wall, curl_runs = curl_resuming(kind, port, curl_name, target)
        if not filecmp.cmp(source, target, shallow=False):
            raise SystemExit(f"curl's copy of {curl_name} differs")
        os.unlink(target)
        if wrong:
            failed(label, wrong)
        else:
            show(label, f"vutra was sent {sent / size:.3f} x the file", "<= 1.05", sent <= 1.05 * size,
                 f"wall {wall:.2f} s against {curl_wall:.2f} s for curl -C - run {curl_runs} times "
                 f"= {wall / curl_wall:.2f} x; curl was sent "
                 f"{sum(wait_counted(count, curl_name, curl_runs)) / size:.3f} x")
        shutil.rmtree(dd, ignore_errors=True)

    def killed(kind, r):
        K = kind.upper()
        size = sizes["killed"]
        port, count = server(kind)
        label = f"killed, {K} {size // MIB} MiB, kill -9 at half, then a second run, round {r}"
        name = f"killed-{kind}-{r}.bin"
        source, _ = fresh("killed", name)
        # With the digest on the entry: over FTP a part left by a killed run has no modification
        # time in its record (it is asked only when resuming), and only a digest that checks the
        # whole file afterwards makes such a part safe to continue.
        cmd, job_env, dd = job(kind, port, name, sha256=file_sha256(source))
        record = os.path.join(dd + "updates", f".{name}.part.json")
        # The first run is held to 64 MiB/s, as a real line would be: over loopback the whole file
        # would arrive before the disk has taken half of it, and the record counts only what the
        # disk holds.
        first = subprocess.Popen(cmd, env=dict(job_env, VUTRA_MAX_RATE="64M"), stderr=subprocess.DEVNULL)
        saved = 0
        # The part's record holds the count of bytes known to be on disk.
        while first.poll() is None and saved < size // 2:
            try:
                with open(record) as f:
                    saved = int(json.load(f).get("received", 0))
            except (OSError, ValueError):
                pass
            time.sleep(0.002)
        first.kill()
        first.wait()
        if first.returncode != -9:
            failed(label, f"the first run ended by itself (status {first.returncode}) before its record "
                          f"said half ({saved} bytes saved)")
            return
        before = len(wait_counted(count, name, 1))
        wall, status = timed(cmd, job_env)
        wrong = outcome(dd, name, source) or (f"exit status {status}" if status else None)
        sent = sum(wait_counted(count, name, before + 1)[before:])
        if wrong:
            failed(label, wrong)
        else:
            show(label, f"the second run was sent {sent / size:.3f} x the file", "<= 0.55",
                 sent <= 0.55 * size, f"killed with {saved / size:.3f} x saved; second run {wall:.2f} s")
        shutil.rmtree(dd, ignore_errors=True)

    def flaky(kind, r):
        K = kind.upper()
        size = sizes["flaky"]
        port, count = server(kind, "--drop-every", str(8 * MIB))
        label = f"flaky, {K} {size // MIB} MiB, every transfer cut after 8 MiB, retries = 10, round {r}"
        name = f"flaky-{kind}-{r}.bin"
        source, _ = fresh("flaky", name)
        cmd, job_env, dd = job(kind, port, name, VUTRA_RETRIES="10")
        wall, status = timed(cmd, job_env)
        wrong = outcome(dd, name, source) or (f"exit status {status}" if status else None)
        if wrong:
            failed(label, wrong)
        else:
            sent = sum(wait_counted(count, name, -(-size // (8 * MIB))))
            show(label, f"done in one run, sent {sent / size:.3f} x the file", "<= 1.10",
                 sent <= 1.1 * size, f"{len(counted(count, name))} transfers, {wall:.2f} s")
        shutil.rmtree(dd, ignore_errors=True)

    def rate(kind, r):
        K = kind.upper()
        size = sizes["rate"]
        port, count = server(kind)
        label = f"rate, {K} {size // MIB} MiB with max_rate = 4M, round {r}"
        name = f"rate-{kind}-{r}.bin"
        source, _ = fresh("rate", name)
        cmd, job_env, dd = job(kind, port, name, VUTRA_MAX_RATE="4M")
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, env=job_env, stderr=subprocess.DEVNULL)
        # What the job has written to files (its /proc io's wchar), sampled as it runs: the
        # downloaded data is nearly all of it, written in blocks as it arrives.
        samples = []
        while p.poll() is None:
            try:
                with open(f"/proc/{p.pid}/io") as f:
                    written = next(int(line.split()[1]) for line in f if line.startswith("wchar:"))
                samples.append((time.perf_counter(), written))
            except (OSError, StopIteration, ValueError):
                pass
            time.sleep(0.005)
        end = time.perf_counter()
        wall = end - t0
        wrong = outcome(dd, name, source) or (f"exit status {p.returncode}" if p.returncode else None)
        # From the first 1 % written to the end of the program: libcurl keeps the cap in bursts and
        # waits, so any shorter stretch may catch a burst without its wait.
        start = next((t for t, n in samples if n >= 0.01 * size), None)
        if wrong:
            failed(label, wrong)
        elif start is None:
            failed(label, f"the job's writes could not be followed ({len(samples)} samples, the last "
                          f"{samples[-1][1] if samples else 0} bytes written)")
        else:
            achieved = 0.99 * size / (end - start) / MIB
            show(label, f"{achieved:.2f} MiB/s from the first 1 % written to the end", "4 +- 10 %",
                 abs(achieved - 4) <= 0.4, f"the whole job {size / MIB / wall:.2f} MiB/s ({wall:.2f} s)")
        shutil.rmtree(dd, ignore_errors=True)

    print(f"\nthe misbehaving servers ({RESUME_ROUNDS} round{'s' if RESUME_ROUNDS > 1 else ''}; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores)", flush=True)
    scenarios = {"cut": cut, "killed": killed, "flaky": flaky, "rate": rate}
    for kind in ("ftp", "http"):
        for r in range(1, RESUME_ROUNDS + 1):
            for part in parts:
                scenarios[part](kind, r)


def cpu_times():
    """Busy and total jiffies of all cores together, from /proc/stat."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    return sum(values) - values[3] - values[4], sum(values)  # idle and iowait are not busy


def lock_waiters(path):
    """How many processes wait for a lock on `path` (the blocked entries of /proc/locks)."""
    inode = os.stat(path).st_ino
    with open("/proc/locks") as f:
        return sum(1 for line in f if "->" in line.split() and any(t.endswith(f":{inode}") for t in line.split()))


def release_day(work, env, passphrase, servers):
    """Release day: N clients, each with its own data folder, started at once against one vsftpd
    that takes RELEASE_MAX_CLIENTS clients, the credentials document served by nginx. For each N
    and `connections`: the clients that got every file, the wrong files, the time until the last
    one ended, and that time against the capacity bound (N x one client's time alone / the
    server's clients)."""
    counts = [int(n) for n in os.environ.get("BENCH_RELEASE_COUNTS", "100,300").split(",") if n.strip()]
    large = int(os.environ.get("BENCH_RELEASE_LARGE", "1000"))
    cores = os.cpu_count() or 1
    root = os.path.join(work, "rel-srv")
    files = os.path.join(root, "files", "updates")
    os.makedirs(files)
    os.makedirs(os.path.join(root, "oth", "sec"))
    names = [f"r{i:02d}.bin" for i in range(RELEASE_FILES)]
    for n in names:
        write_random(os.path.join(files, n), MIB)
    sources = {}
    for n in names:
        with open(os.path.join(files, n), "rb") as f:
            sources[n] = f.read()
    for d in (root, os.path.join(root, "files"), files):
        os.chmod(d, 0o755)
    ftp, ftp_port = start_vsftpd(work, root, f"max_clients={RELEASE_MAX_CLIENTS}\n")
    servers.append(ftp)
    http, http_port = start_nginx(work, root, clients=2 * max(counts + [large]) + 64)
    servers.append(http)
    with open(os.path.join(root, "oth", "sec", "ftp.xml"), "w") as f:
        f.write(seal_credentials(env, passphrase, f"127.0.0.1:{ftp_port}", FTP_USER, FTP_PASSWORD))
    base_env = dict(job_environment(env, work, passphrase, f"127.0.0.1:{http_port}"), VUTRA_HTTP_JOB="0")

    def client(folder, connections):
        cmd, dd = job_files(folder, names)
        return cmd, dd, dict(base_env, VUTRA_CONNECTIONS=str(connections), ERRS_REPORT_DIR=os.path.join(folder, "reports"))

    def outcome(dd):
        """Files equal to the server's, files that differ, entries the results file marks downloaded."""
        good = wrong = 0
        for n in names:
            try:
                with open(os.path.join(dd, "updates", n), "rb") as f:
                    same = f.read() == sources[n]
            except FileNotFoundError:
                continue
            good, wrong = good + same, wrong + (not same)
        try:
            with open(dd + "vars_downloaded.xml") as f:
                marked = f.read().count('downloaded="1"')
        except FileNotFoundError:
            marked = 0
        return good, wrong, marked

    load = os.getloadavg()[0]
    print(f"\nrelease day: vsftpd with max_clients = {RELEASE_MAX_CLIENTS}, {RELEASE_FILES} x 1 MiB a client, the "
          f"credentials document from nginx; vutra {VUTRA}; load average {load:.1f} on {cores} cores "
          f"({load / cores:.2f} a core)", flush=True)
    # One client alone, for each number of connections: the capacity bound's unit.
    alone, alone_rss = {}, 0
    for c in RELEASE_CONNECTIONS:
        cmd, dd, e = client(os.path.join(work, f"rel-alone-c{c}"), c)
        walls = []
        for _ in range(ROUNDS):
            wall, _, rss, _ = run(cmd, e, work)
            good, wrong, marked = outcome(dd)
            if (good, wrong, marked) != (RELEASE_FILES, 0, RELEASE_FILES):
                raise SystemExit(f"release day: a client alone with connections = {c} got {good} files right, "
                                 f"{wrong} wrong, {marked} marked downloaded")
            os.unlink(dd + "vars_downloaded.xml")
            clear(dd + "updates")
            walls.append(wall)
            alone_rss = max(alone_rss, rss)
        alone[c] = statistics.median(walls)
    print("one client alone (median of " + f"{ROUNDS} run{'s' if ROUNDS != 1 else ''}): " +
          ", ".join(f"connections = {c} {alone[c]:.3f} s" for c in RELEASE_CONNECTIONS) +
          f"; peak RSS {alone_rss:,} KiB", flush=True)

    runs = [(n, True) for n in counts]
    if large > 0:
        available = 0
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1])
        disk = shutil.disk_usage(work).free
        # The peak RSS counts the shared libraries in each process: a generous figure for memory.
        need_mem, need_disk = large * alone_rss + (1 << 20), large * RELEASE_FILES * MIB + (1 << 30)
        if cores >= 8 and available >= need_mem and disk >= need_disk:
            runs.append((large, False))
        else:
            print(f"N = {large} left out: {cores} cores (8 needed), {available // 1024:,} MiB of memory available "
                  f"({need_mem // 1024:,} needed), {disk // MIB:,} MiB of disk ({need_disk // MIB:,} needed)", flush=True)
    for n, bounded in runs:
        for c in RELEASE_CONNECTIONS:
            crowd(work, n, c, alone[c], bounded, client, outcome)


def crowd(work, n, c, alone, bounded, client, outcome):
    """One release-day run: n clients, held at a shared lock until every one is waiting for it,
    then let go together; each ends on its own, or is killed at the deadline."""
    folder = os.path.join(work, f"rel-{n}-c{c}")
    clients = [client(os.path.join(folder, f"c{i:04d}"), c) for i in range(n)]
    capacity = n * alone / RELEASE_MAX_CLIENTS
    limit = 3 * capacity + 60
    deadline_s = float(os.environ.get("BENCH_RELEASE_TIMEOUT", 0)) or max(2 * limit, 300)
    gate = os.path.join(folder, "gate")
    open(gate, "w").close()
    gate_fd = os.open(gate, os.O_RDONLY)
    fcntl.flock(gate_fd, fcntl.LOCK_EX)
    pids, ends, statuses = {}, {}, {}
    killed = 0
    try:
        for i, (cmd, dd, e) in enumerate(clients):
            log = os.path.join(folder, f"c{i:04d}", "log")
            actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                       (os.POSIX_SPAWN_OPEN, 1, log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
                       (os.POSIX_SPAWN_DUP2, 1, 2)]
            # The shell waits for a shared lock on the gate, then becomes the client (closing the
            # gate's descriptor): the pid waited for is vutra's. Its own process group, so that a
            # kill at the deadline reaches anything it started.
            pid = os.posix_spawn("/bin/sh", ["/bin/sh", "-c", GATED, gate, *cmd], e, file_actions=actions,
                                 setpgroup=0)
            pids[pid] = i
        end = time.monotonic() + 60
        while lock_waiters(gate) < n and time.monotonic() < end:
            time.sleep(0.05)
        waiting = lock_waiters(gate)
        load_start = os.getloadavg()[0]
        peak = load_start
        cpu_start = cpu_times()
        t0 = time.perf_counter()
        fcntl.flock(gate_fd, fcntl.LOCK_UN)
        sample = time.monotonic() + 1
        while len(ends) < n and time.perf_counter() - t0 < deadline_s:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid == 0:
                time.sleep(0.005)
                if time.monotonic() >= sample:
                    peak, sample = max(peak, os.getloadavg()[0]), sample + 1
                continue
            if pid in pids:
                ends[pids[pid]] = time.perf_counter() - t0
                statuses[pids[pid]] = os.waitstatus_to_exitcode(status)
        load_end = os.getloadavg()[0]
        cpu_end = cpu_times()
        stopped = time.perf_counter() - t0
    finally:
        for pid, i in pids.items():
            if i not in ends:
                killed += 1
                try:
                    os.killpg(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                os.waitpid(pid, 0)
        os.close(gate_fd)

    done = wrong_files = 0
    failures = collections.Counter()
    for i, (_, dd, _) in enumerate(clients):
        good, wrong, marked = outcome(dd)
        wrong_files += wrong
        status = statuses.get(i)
        if status == 0 and good == marked == RELEASE_FILES:
            done += 1
            continue
        try:
            with open(os.path.join(folder, f"c{i:04d}", "log"), errors="replace") as f:
                last = (f.read().strip().splitlines() or [""])[-1]
        except FileNotFoundError:
            last = ""
        failures[("killed at the deadline" if status is None else f"exit {status}", last)] += 1
    # One killed at the deadline was still running then.
    last_end = stopped if killed else max(ends.values())
    title = f"release day, N = {n}, connections = {c}"
    shown = "; ".join(f"{status}: {count}" for status, count in sorted(collections.Counter(
        "killed" if i not in statuses else str(statuses[i]) for i in range(n)).items()))
    print(f"\n{title}: {done} of {n} clients got every file, {wrong_files} wrong file{'s' if wrong_files != 1 else ''}; "
          f"the last ended {last_end:.1f} s after the start"
          + (f" (half by {statistics.median(ends.values()):.1f} s, 90 % by "
             f"{sorted(ends.values())[max(0, -(-9 * len(ends) // 10) - 1)]:.1f} s)" if ends else "")
          + (f" ({killed} killed at the deadline of {deadline_s:.0f} s)" if killed else "")
          + f"; capacity bound {capacity:.1f} s ({n} x {alone:.3f} s / {RELEASE_MAX_CLIENTS}), "
          f"ratio {last_end / capacity:.2f}", flush=True)
    busy = (cpu_end[0] - cpu_start[0]) / max(1, cpu_end[1] - cpu_start[1])
    print(f"  exit statuses {shown}; {waiting} of {n} waiting at the start line; the cores {busy:.0%} busy from the "
          f"start to the last end; load a core at the start "
          f"{load_start / os.cpu_count():.2f}, highest {peak / os.cpu_count():.2f}, at the end "
          f"{load_end / os.cpu_count():.2f} (load average {load_start:.1f}, {peak:.1f}, {load_end:.1f})", flush=True)
    for (status, last), count in failures.most_common(3):
        print(f"  {count} x {status}: {last}", flush=True)
    if bounded:
        ok = done == n and wrong_files == 0
        print(f"{title}: every client every file, no wrong byte: {done} of {n}, {wrong_files} wrong "
              f"{verdict(ok)}", flush=True)
        ok = killed == 0 and last_end <= limit
        print(f"{title}: the last ended after {last_end:.1f} s (bound <= 3 x {capacity:.1f} + 60 = {limit:.1f} s) "
              f"{verdict(ok)}", flush=True)
    shutil.rmtree(folder, ignore_errors=True)


def main():
    if os.geteuid() != 0:
        raise SystemExit("run_bench.py: vsftpd's anonymous mode needs root; run the benchmark as root")
    parts = selected_parts()
    if not os.access(VUTRA, os.X_OK):
        raise SystemExit(f"run_bench.py: {VUTRA} is not an executable (BENCH_VUTRA)")
    work = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="vutra-bench-", dir="/tmp")
    os.chmod(work, 0o755)
    servers = []
    try:
        conf = os.path.join(work, "vutra.conf")  # no machine or user setting reaches the runs
        open(conf, "w").close()
        env = dict(os.environ, VUTRA_CONFIG=conf, VUTRA_FTP_TLS="off")
        passphrase = secrets.token_hex(6)
        if "throughput" in parts:
            throughput(work, env, passphrase, servers)
        if "signed" in parts:
            signed_cost(work, env, passphrase, servers)
        if "latency" in parts:
            latency(work, env, passphrase, servers)
        if any(part in parts for part in RESUME):
            resilience(work, env, passphrase, [part for part in RESUME if part in parts], servers)
        if "release" in parts:
            release_day(work, env, passphrase, servers)
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    if VERDICTS:
        print(f"\n{VERDICTS.count(True)} of {len(VERDICTS)} bounds met", flush=True)
    sys.exit(0 if all(VERDICTS) else 1)


if __name__ == "__main__":
    main()
