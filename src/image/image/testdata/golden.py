#!/usr/bin/env python3
"""Computes the expected bytes of the image model's conversions into golden/.

Independent of the C++ code: a small JSON encoder of its own with the
escaping and layout rules of the manifests and configurations (compact,
<, > and & as \\u003c \\u003e \\u0026, U+2028/U+2029 escaped, keys in record
order, maps sorted by bytes), values kept raw by slicing the input text.
Run it from this directory after changing an input; the tests compare with
what it wrote. It also checks its schema-1 conversion against the one a
registry made of the same image (docker/built.s1.json).
"""
import base64, hashlib, json, re

SCHEMA2 = "application/vnd.docker.distribution.manifest.v2+json"
SCHEMA2_CONFIG = "application/vnd.docker.container.image.v1+json"
SCHEMA2_LAYER = "application/vnd.docker.image.rootfs.diff.tar.gzip"
SCHEMA2_FOREIGN = "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_GZIP = "application/vnd.oci.image.layer.v1.tar+gzip"
OCI_NONDIST = "application/vnd.oci.image.layer.nondistributable.v1.tar"
EMPTY_GZIP = bytes.fromhex("1f8b080000096e8800ff621805a360148c5800080000ffff2eafb5ef00040000")
EMPTY_DIGEST = "sha256:" + hashlib.sha256(EMPTY_GZIP).hexdigest()
ZERO_TIME = "0001-01-01T00:00:00Z"


class Raw:
    """A JSON value as written in the input."""
    def __init__(self, text):
        self.text = text


def enc_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\r':
            out.append('\\r')
        elif ch == '\t':
            out.append('\\t')
        elif o < 0x20 or ch in '<>&' or o in (0x2028, 0x2029):
            out.append('\\u%04x' % o)
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def compact(raw):
    """Drops white space outside strings and escapes <, >, &, U+2028/9 inside."""
    out, i, n = [], 0, len(raw)
    while i < n:
        ch = raw[i]
        if ch in ' \t\r\n':
            i += 1
            continue
        if ch != '"':
            out.append(ch)
            i += 1
            continue
        out.append('"')
        i += 1
        while raw[i] != '"':
            c = raw[i]
            if c == '\\':
                out.append(raw[i:i + 2])
                i += 2
                continue
            if c in '<>&' or ord(c) in (0x2028, 0x2029):
                out.append('\\u%04x' % ord(c))
            else:
                out.append(c)
            i += 1
        out.append('"')
        i += 1
    return ''.join(out)


def enc(v):
    if isinstance(v, Raw):
        return compact(v.text)
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return enc_string(v)
    if isinstance(v, list):
        return '[' + ','.join(enc(e) for e in v) + ']'
    if isinstance(v, dict):  # in insertion order; callers sort maps
        return '{' + ','.join(enc_string(k) + ':' + enc(e) for k, e in v.items()) + '}'
    raise TypeError(v)


def sorted_map(d):
    return {k: d[k] for k in sorted(d, key=lambda k: k.encode())}


def raw_members(text):
    """The members of a JSON object text as (key, Raw) in document order."""
    dec = json.JSONDecoder()
    ws = re.compile(r'[ \t\r\n]*')
    i = ws.match(text, 0).end()
    if text.startswith('null', i):
        return []
    assert text[i] == '{'
    i = ws.match(text, i + 1).end()
    members = []
    if text[i] == '}':
        return members
    while True:
        key, i = dec.raw_decode(text, i)
        i = ws.match(text, i).end()
        assert text[i] == ':'
        i = ws.match(text, i + 1).end()
        start = i
        _, i = dec.raw_decode(text, i)
        members.append((key, Raw(text[start:i])))
        i = ws.match(text, i).end()
        if text[i] == '}':
            return members
        assert text[i] == ','
        i = ws.match(text, i + 1).end()


def fmt_time(t):
    """RFC 3339 with the fraction trimmed of trailing zeros and the zone kept."""
    if t is None:
        return ZERO_TIME
    m = re.fullmatch(r'(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)', t)
    assert m, t
    frac = (m.group(2) or '').rstrip('0')
    zone = m.group(3)
    if zone in ('+00:00', '-00:00'):
        zone = 'Z'
    return m.group(1) + ('.' + frac if frac else '') + zone


def sha(b):
    return 'sha256:' + hashlib.sha256(b).hexdigest()


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def write(name, text, digests):
    data = text.encode()
    with open('golden/' + name, 'wb') as f:
        f.write(data)
    digests.append('%s %s\n' % (name, sha(data)))


# ---- schema 2 to OCI ----

def oci_config(cfg):
    out = {}
    if cfg.get('created') is not None:
        out['created'] = fmt_time(cfg['created'])
    if cfg.get('author'):
        out['author'] = cfg['author']
    out['architecture'] = cfg.get('architecture') or ''
    out['os'] = cfg.get('os') or ''
    c = cfg.get('config') or {}
    oc = {}
    for key in ('User', 'ExposedPorts', 'Env', 'Entrypoint', 'Cmd', 'Volumes', 'WorkingDir',
                'Labels', 'StopSignal'):
        v = c.get(key)
        if not v:
            continue
        if key in ('ExposedPorts', 'Volumes'):
            v = sorted_map({k: {} for k in v})
        elif key == 'Labels':
            v = sorted_map(v)
        oc[key] = v
    out['config'] = oc
    rf = cfg.get('rootfs') or {}
    out['rootfs'] = {'type': rf.get('type') or '', 'diff_ids': rf.get('diff_ids')}
    hist = []
    for h in cfg.get('history') or []:
        e = {}
        if h.get('created') is not None:
            e['created'] = fmt_time(h['created'])
        for key in ('created_by', 'author', 'comment', 'empty_layer'):
            if h.get(key):
                e[key] = h[key]
        hist.append(e)
    if hist:
        out['history'] = hist
    return enc(out)


def descriptor(media_type, size, digest, urls=None, annotations=None):
    d = {'mediaType': media_type, 'size': size, 'digest': digest}
    if urls:
        d['urls'] = urls
    if annotations:
        d['annotations'] = sorted_map(annotations)
    return d


def s2_to_oci(manifest, config_bytes):
    cfg = oci_config(json.loads(config_bytes))
    layers = []
    for l in manifest.get('layers') or []:
        mt = OCI_NONDIST if l.get('mediaType') == SCHEMA2_FOREIGN else OCI_GZIP
        layers.append(descriptor(mt, l['size'], l['digest'], l.get('urls')))
    m = {'schemaVersion': 2,
         'config': descriptor(OCI_CONFIG, len(cfg.encode()), sha(cfg.encode())),
         'layers': layers}
    return enc(m), cfg


# ---- schema 2 to schema 1 ----

def v1_id(blob_digest, *others):
    return hashlib.sha256(' '.join((blob_digest.split(':', 1)[1],) + others).encode()).hexdigest()


def s2_to_s1(manifest, config_bytes, name, tag):
    config_text = config_bytes.decode()
    cfg = json.loads(config_text)
    history = cfg['history']
    n = len(history)
    layers = [l['digest'] for l in manifest['layers']]
    fs, hist = [None] * n, [None] * n
    k, parent, vid = 0, '', ''
    for j, h in enumerate(history):
        parent = vid
        if h.get('empty_layer'):
            blob = EMPTY_DIGEST
        else:
            blob = layers[k]
            k += 1
        vid = v1_id(blob, parent)
        rec = {'id': vid}
        if parent:
            rec['parent'] = parent
        if h.get('comment'):
            rec['comment'] = h['comment']
        rec['created'] = fmt_time(h.get('created'))
        rec['container_config'] = {'Cmd': [h.get('created_by') or '']}
        if h.get('author'):
            rec['author'] = h['author']
        if h.get('empty_layer'):
            rec['throwaway'] = True
        fs[n - 1 - j] = blob
        hist[n - 1 - j] = enc(rec)
    newest = v1_id(fs[0], parent, config_text)
    members = {}
    for key, raw in raw_members(config_text):
        members[key] = raw
    members.pop('rootfs', None)
    members.pop('history', None)
    members['id'] = newest
    if parent:
        members['parent'] = parent
    if history[-1].get('empty_layer'):
        members['throwaway'] = True
    hist[0] = enc(sorted_map(members))
    m = {'name': name, 'tag': tag, 'architecture': cfg.get('architecture') or '',
         'fsLayers': [{'blobSum': b} for b in fs],
         'history': [{'v1Compatibility': h} for h in hist],
         'schemaVersion': 1}
    return enc(m)


# ---- schema 1 to schema 2 ----

def s1_to_s2(s1, sizes=None, diff_ids=None):
    hist = s1['history']
    n = len(hist)
    history, layers, diffs = [None] * n, [], []
    for i in range(n - 1, -1, -1):
        j = n - 1 - i
        v = json.loads(hist[i]['v1Compatibility'])
        e = {'created': fmt_time(v.get('created'))}
        if v.get('author'):
            e['author'] = v['author']
        cmd = ' '.join((v.get('container_config') or {}).get('Cmd') or [])
        if cmd:
            e['created_by'] = cmd
        if v.get('comment'):
            e['comment'] = v['comment']
        if v.get('throwaway'):
            e['empty_layer'] = True
        history[j] = e
        if not v.get('throwaway'):
            layers.append(descriptor(SCHEMA2_LAYER, sizes[j] if sizes else 0,
                                     s1['fsLayers'][i]['blobSum']))
            diffs.append(diff_ids[j] if diff_ids else '')
    rootfs = {'type': 'layers'}
    if diffs:
        rootfs['diff_ids'] = diffs
    members = {}
    for key, raw in raw_members(hist[0]['v1Compatibility']):
        members[key] = raw
    for key in ('id', 'parent', 'Size', 'parent_id', 'layer_id', 'throwaway'):
        members.pop(key, None)
    members['rootfs'] = rootfs
    members['history'] = history
    cfg = enc(sorted_map(members))
    m = {'schemaVersion': 2, 'mediaType': SCHEMA2,
         'config': descriptor(SCHEMA2_CONFIG, len(cfg.encode()), sha(cfg.encode())),
         'layers': layers or None}
    return enc(m), cfg


# ---- OCI to schema 2 ----

def oci_to_s2(m):
    c = m['config']
    layers = [descriptor(SCHEMA2_LAYER, l['size'], l['digest'], l.get('urls'))
              for l in m.get('layers') or []]
    return enc({'schemaVersion': 2, 'mediaType': SCHEMA2,
                'config': descriptor(SCHEMA2_CONFIG, c['size'], c['digest'], c.get('urls')),
                'layers': layers})


def main():
    digests = []
    built_s2 = json.loads(read('docker/built.s2.json'))
    built_cfg = read('docker/built.config.json')
    assert sha(built_cfg) == built_s2['config']['digest']

    man, cfg = s2_to_oci(built_s2, built_cfg)
    write('built.oci.manifest.json', man, digests)
    write('built.oci.config.json', cfg, digests)

    s1 = s2_to_s1(built_s2, built_cfg, 'test/built', '1')
    write('built.s1.payload.json', s1, digests)
    # The registry converted the same image when asked for schema 1.
    registry = json.loads(read('docker/built.s1.json'))
    ours = json.loads(s1)
    assert ours['fsLayers'] == registry['fsLayers']
    assert ours['history'] == registry['history'], 'v1Compatibility differs from the registry'

    man, cfg = s1_to_s2(registry)
    write('built.s1.s2.manifest.json', man, digests)
    write('built.s1.s2.config.json', cfg, digests)
    n = len(registry['history'])
    sizes = [3200 + j for j in range(n)]
    diffs = ['sha256:%064x' % (j + 1) for j in range(n)]
    man, cfg = s1_to_s2(registry, sizes, diffs)
    write('built.s1.s2.info.manifest.json', man, digests)
    write('built.s1.s2.info.config.json', cfg, digests)

    write('oci.s2.manifest.json', oci_to_s2(json.loads(read('oci/manifest.json'))), digests)

    raw_s2 = json.loads(read('synthetic/raw.s2.json'))
    raw_cfg = read('synthetic/raw.config.json')
    assert sha(raw_cfg) == raw_s2['config']['digest']
    man, cfg = s2_to_oci(raw_s2, raw_cfg)
    write('raw.oci.manifest.json', man, digests)
    write('raw.oci.config.json', cfg, digests)
    s1 = s2_to_s1(raw_s2, raw_cfg, '', '')
    write('raw.s1.payload.json', s1, digests)
    man, cfg = s1_to_s2(json.loads(s1))
    write('raw.s1.s2.manifest.json', man, digests)
    write('raw.s1.s2.config.json', cfg, digests)

    with open('golden/digests.txt', 'w') as f:
        f.writelines(digests)


if __name__ == '__main__':
    main()
