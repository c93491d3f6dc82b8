#!/bin/sh
# How the fixtures under docker/ and oci/ were made (no test runs this):
# a private Docker engine and registry, both stopped by PID at the end.
#   docker/built.config.json   the engine's configuration of a built image
#   docker/built.s2.json       its schema-2 manifest, as the engine pushed it
#   docker/built.s1.json       the registry's signed schema-1 form of it
#   docker/base.*, list.json   the base image and a manifest list of both
#   docker/built.inspect.json  what the engine's inspect reports
#   oci/                       an image umoci made: index, manifest, config
set -eu
T=$(mktemp -d)
OUT=$(cd "$(dirname "$0")" && pwd)
export DOCKER_HOST=unix://$T/sock DOCKER_CONFIG=$T/cfg
dockerd --data-root "$T/data" --exec-root "$T/exec" --storage-driver vfs \
  --iptables=false --bridge=none -H "$DOCKER_HOST" --pidfile "$T/docker.pid" \
  >"$T/dockerd.log" 2>&1 &
until docker version >/dev/null 2>&1; do sleep 1; done
PORT=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat >"$T/reg.yml" <<YML
version: 0.1
storage: {filesystem: {rootdirectory: $T/reg}}
http: {addr: 127.0.0.1:$PORT}
compatibility: {schema1: {enabled: true}}
YML
docker-registry serve "$T/reg.yml" >"$T/reg.log" 2>&1 &
echo $! >"$T/reg.pid"
R=127.0.0.1:$PORT

mkdir -p "$T/rootfs/etc" "$T/ctx"
echo hello >"$T/rootfs/hello.txt"
echo 'root:x:0:0::/:/bin/sh' >"$T/rootfs/etc/passwd"
tar -C "$T/rootfs" --owner=0 --group=0 --mtime='2020-01-01 00:00:00' -cf "$T/base.tar" .
docker import -m "imported base" "$T/base.tar" example.test/base:1
echo greetings >"$T/ctx/greeting.txt"
cat >"$T/ctx/Dockerfile" <<'DF'
FROM example.test/base:1
LABEL com.example.note="a<b & c>d" maintainer="Team <team@example.test>"
ENV PATH=/bin
ADD greeting.txt /greeting.txt
CMD ["/bin/sh", "-c", "cat /greeting.txt"]
DF
DOCKER_BUILDKIT=0 docker build -t example.test/built:1 "$T/ctx"
docker inspect example.test/built:1 >"$OUT/docker/built.inspect.json"
for i in base built; do
  docker tag example.test/$i:1 $R/test/$i:1
  docker push $R/test/$i:1
  curl -s -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    http://$R/v2/test/$i/manifests/1 -o "$OUT/docker/$i.s2.json"
  cfg=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['config']['digest'])" \
    "$OUT/docker/$i.s2.json")
  curl -s http://$R/v2/test/$i/blobs/$cfg -o "$OUT/docker/$i.config.json"
done
curl -s http://$R/v2/test/built/manifests/1 -o "$OUT/docker/built.s1.json"
docker manifest create --insecure $R/test/list:1 $R/test/base:1 $R/test/built:1
docker manifest annotate $R/test/list:1 $R/test/base:1 --arch arm64 --variant v8
docker manifest push --insecure $R/test/list:1
curl -s -H 'Accept: application/vnd.docker.distribution.manifest.list.v2+json' \
  http://$R/v2/test/list/manifests/1 -o "$OUT/docker/list.json"
kill "$(cat "$T/reg.pid")" "$(cat "$T/docker.pid")"

cd "$T"
umoci init --layout oci
umoci new --image oci:img
umoci config --image oci:img --author "Jane <jane@example.test>" --architecture amd64 \
  --os linux --config.cmd /bin/sh --config.label "org.example.note=x&y" \
  --config.env PATH=/bin --history.created_by "umoci config"
mkdir ins && echo greetings >ins/greeting.txt
umoci insert --image oci:img ins/greeting.txt /greeting.txt --history.created_by "umoci insert"
m=$(python3 -c "import json;print(json.load(open('oci/index.json'))['manifests'][0]['digest'].split(':')[1])")
cp oci/index.json "$OUT/oci/index.json"
cp "oci/blobs/sha256/$m" "$OUT/oci/manifest.json"
c=$(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))['config']['digest'].split(':')[1])" "$OUT/oci/manifest.json")
cp "oci/blobs/sha256/$c" "$OUT/oci/config.json"
echo "fixtures written; now run golden.py; $T may be removed once dockerd has exited"
