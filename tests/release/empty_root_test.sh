#!/usr/bin/env bash
# Checks the release archive and runs its executable in an empty root: a temporary
# directory that holds only the executable, /etc/hosts, /etc/resolv.conf, Fedora's
# /etc/nsswitch.conf, the stand-in's certificate authority where Fedora keeps its roots
# (/etc/pki/tls/certs/ca-bundle.crt), and /tmp. There it signs in to the stand-in service
# over https, opens a tunnel, and a request travels through it to a web server outside
# the root; a name that only a DNS server knows is looked up too. The root shares the
# machine's network, so everything talks over loopback.
#
#   empty_root_test.sh ARCHIVE STANDIN DNS_RESPONDER
#
# Needs root (chroot, and the DNS server's port 53); exits 77, skipped, without it.
set -euo pipefail

archive=$1 standin=$2 dns_responder=$3

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for chroot"
for tool in chroot python3 curl openssl; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
for built in "$archive" "$standin"; do
  [ -e "$built" ] || { echo "no $built: cmake --build --preset release makes it" >&2; exit 1; }
done

fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/*.out "$work"/*.log; do
    [ -s "$log" ] && { echo "--- ${log##*/}"; cat "$log"; } >&2
  done
  exit 1
}

# Waits up to $3 seconds for a line matching $2 in file $1, while process $4 lives.
wait_for() {
  local file=$1 pattern=$2 seconds=$3 pid=$4 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q -- "$pattern" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/ferrox-empty-root.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== the archive: its checksum and its files"
name=$(basename "$archive" .tar.gz)
(cd "$(dirname "$archive")" && sha256sum --check --quiet "$name.tar.gz.sha256") ||
  fail "the archive does not match its .sha256 file"
tar -xzf "$archive" -C "$work"
for file in ferrox ferrox.1 ferrox.bash; do
  [ -s "$work/$name/$file" ] || fail "the archive has no $name/$file"
done

# The root. localhost lists ::1 first while every server here listens on 127.0.0.1 only,
# so each connection to localhost has to try the next address.
root=$work/root
mkdir -p "$root/etc/pki/tls/certs" "$root/tmp/home"
chmod 1777 "$root/tmp"
cp "$work/$name/ferrox" "$root/ferrox"
printf '::1 localhost\n127.0.0.1 localhost\n' >"$root/etc/hosts"
# A loopback address of its own: port 53 there is free unless a server holds it on every
# address.
dns_address=127.0.53.53
printf 'nameserver %s\noptions timeout:2 attempts:2\n' "$dns_address" >"$root/etc/resolv.conf"
# Fedora's: name service modules that are not there, and would not fit if they were.
echo 'hosts: files myhostname mdns4_minimal [NOTFOUND=return] resolve [!UNAVAIL=return] dns' \
  >"$root/etc/nsswitch.conf"
# ferrox in the root with a clean environment (the root has no env to clear it there).
chroot=$(command -v chroot)
in_root() {
  env -i HOME=/tmp/home "$chroot" "$root" /ferrox "$@"
}
# The same, stopped after 30 s.
in_root_bounded() {
  timeout 30 env -i HOME=/tmp/home "$chroot" "$root" /ferrox "$@"
}

echo "== a web server outside the root"
mkdir -p "$work/site"
echo 'Hello from outside the root' >"$work/site/index.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/site" >"$work/web.out" 2>"$work/web.log" &
pids+=($!)
wait_for "$work/web.out" 'port [0-9]' 10 "${pids[-1]}" || fail "the web server did not start"
web_port=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$work/web.out" | head -n1)

echo "== a DNS server on $dns_address"
python3 -u "$dns_responder" "$dns_address" web.ferrox.test=127.0.0.1 >"$work/dns.out" 2>"$work/dns.log" &
pids+=($!)
wait_for "$work/dns.out" '^ready' 10 "${pids[-1]}" || fail "the DNS server did not start"

echo "== the stand-in service over https, with a throwaway certificate authority"
email="root-test@example.com"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
(umask 077 && printf '%s:%s\n' "$email" "$password" >"$work/accounts")
"$standin" --api-listen 127.0.0.1:0 --public-listen 127.0.0.1:0 --account-file "$work/accounts" \
  --tls-generate --plain-public >"$work/standin.out" 2>"$work/standin.log" &
pids+=($!)
wait_for "$work/standin.out" '^public ' 20 "${pids[-1]}" || fail "the stand-in did not start"
api_port=$(sed -n 's/^api https:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/standin.out")
ca=$(sed -n 's/^certificate //p' "$work/standin.out")
if [ -z "$api_port" ] || [ ! -s "$ca" ]; then fail "unexpected stand-in output"; fi
server=https://localhost:$api_port

echo "== without a CA file, ferrox names the places it looked in"
if printf '%s\n%s\n' "$email" "$password" | in_root_bounded login --interactive \
  --server "$server" >"$work/no-roots.out" 2>&1; then
  fail "login succeeded without any trusted roots"
fi
grep -q '/etc/pki/tls/certs/ca-bundle.crt' "$work/no-roots.out" ||
  fail "the error does not name the places tried: $(cat "$work/no-roots.out")"
cp "$ca" "$root/etc/pki/tls/certs/ca-bundle.crt"

echo "== ferrox login --interactive --server $server (in the root)"
printf '%s\n%s\n' "$email" "$password" | in_root_bounded login --interactive \
  --server "$server" >"$work/login.out" 2>&1 || fail "login failed"

echo "== ferrox connect --port $web_port (in the root)"
# Started directly, not through in_root, so that $! is ferrox itself.
env -i HOME=/tmp/home "$chroot" "$root" /ferrox connect --port "$web_port" \
  >"$work/connect.out" 2>"$work/connect.log" &
connect_pid=$!
pids+=("$connect_pid")
wait_for "$work/connect.out" 'Tunnel connected!' 20 "$connect_pid" || fail "the tunnel did not come up"
wait_for "$work/connect.out" 'URL:' 5 "$connect_pid" || fail "no public URL"
url=$(sed -n 's/^ *URL: *//p' "$work/connect.out" | head -n1)
host_port=${url#http://}
host_port=${host_port%%/*}
page=$(curl -sS --fail --max-time 20 --resolve "$host_port:127.0.0.1" "$url/") ||
  fail "could not fetch $url/ through the tunnel"
[ "$page" = 'Hello from outside the root' ] || fail "the page that came through is not the server's: $page"
wait_for "$work/connect.log" 'GET / ' 10 "$connect_pid" || fail "ferrox logged no line for the request"

echo "== a name that only the DNS server knows (in the root)"
# Status asks the web server, which has no such API: its "404" shows the name was found.
in_root_bounded status --server "http://web.ferrox.test:$web_port" >"$work/status.out" 2>&1 || true
grep -q 'server returned 404' "$work/status.out" || fail "web.ferrox.test was not reached: $(cat "$work/status.out")"
in_root_bounded status --server "http://nosuch.ferrox.test:$web_port" >"$work/nosuch.out" 2>&1 || true
grep -q 'lookup nosuch.ferrox.test: ' "$work/nosuch.out" ||
  fail "an unknown name gave no lookup error: $(cat "$work/nosuch.out")"

echo "== the roots in a hashed directory instead (/etc/ssl/certs, as Debian, Alpine and Arch keep them)"
rm "$root/etc/pki/tls/certs/ca-bundle.crt"
mkdir -p "$root/etc/ssl/certs"
cp "$ca" "$root/etc/ssl/certs/$(openssl x509 -hash -noout -in "$ca").0"
in_root_bounded status >"$work/status-hashed.out" 2>&1 ||
  fail "status over https failed with the hashed directory: $(cat "$work/status-hashed.out")"

echo "== ferrox connect stops on SIGINT"
kill -INT "$connect_pid"
for ((i = 0; i < 100; i++)); do kill -0 "$connect_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$connect_pid" 2>/dev/null && fail "ferrox connect did not stop within 10 s"
status=0
wait "$connect_pid" || status=$?
[ "$status" -eq 0 ] || fail "ferrox connect exited with status $status"
echo "passed"
