#!/usr/bin/env python3
"""Lists the include graph between the folders of src/ and fails on an include the layering forbids.

src/layers.txt names, top floor first, each folder and the folders below it it may include. Every
#include "folder/..." (also spelled "../folder/...") of a source in src/<folder>/ is one edge of
the graph; an edge to a folder its line does not name is an upward include and fails the check.

  include_graph.py --source ROOT             print the graph, exit 1 on an upward include
  include_graph.py --source ROOT --self-test also show that the check and the build catch one
                   [--cxx COMPILER --layer-roots DIR --public-include DIR]
  include_graph.py --source ROOT --objects BUILD
                   also fail when an object file of a floor uses a symbol that only a floor
                   above it defines (a call or variable reached upward without an include)
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE = re.compile(r'\.(cc|c|h|y)$')


def read_layers(path):
    """Folder -> set of folders it may include, in the file's order (top floor first)."""
    layers = collections.OrderedDict()
    with open(path) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if not line:
                continue
            name, _, below = line.partition(':')
            layers[name.strip()] = set(below.split())
    return layers


def source_folders(src):
    """The folders of src/ that hold sources, as paths relative to src/ ("query", "engine/store")."""
    found = set()
    for dirpath, _, names in os.walk(src):
        if any(SOURCE.search(n) for n in names):
            found.add(os.path.relpath(dirpath, src).replace(os.sep, '/'))
    return found


def folder_of(target, folders):
    """The longest folder of `folders` that the include path `target` lies in, or None."""
    parts = target.split('/')[:-1]
    while parts:
        name = '/'.join(parts)
        if name in folders:
            return name
        parts.pop()
    return None


def allows(allowed, folder):
    """Whether a set of allowed names admits `folder`: a name admits itself and its sub-folders."""
    return any(folder == a or folder.startswith(a + '/') for a in allowed)


def include_edges(src, folders):
    """(from, to) -> list of 'file: include' for every include of another folder."""
    edges = collections.defaultdict(list)
    for folder in sorted(folders):
        path = os.path.join(src, folder)
        for name in sorted(os.listdir(path)):
            if not SOURCE.search(name):
                continue
            with open(os.path.join(path, name), errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    while target.startswith('../'):
                        target = target[3:]
                    head = folder_of(target, folders)
                    if head is not None and head != folder:
                        edges[(folder, head)].append(f'{folder}/{name}: {m.group(1)}')
    return edges


def check(root, layers_file=None, out=sys.stdout):
    """Prints the graph; returns the list of forbidden edges (empty when the layering holds)."""
    src = os.path.join(root, 'src')
    layers = read_layers(layers_file or os.path.join(src, 'layers.txt'))
    folders = source_folders(src)
    problems = []
    for d in sorted(folders - set(layers)):
        problems.append(f'src/{d}/ is not named in src/layers.txt')
    edges = include_edges(src, folders)
    order = list(layers)
    print('floors, top first: ' + ' > '.join(order), file=out)
    print(f'{"from":13} {"to":13} {"includes":>8}', file=out)
    upward = 0
    for (a, b), where in sorted(edges.items(),
                                key=lambda e: (order.index(e[0][0]) if e[0][0] in order else 99,
                                               order.index(e[0][1]) if e[0][1] in order else 99)):
        allowed = allows(layers.get(a, set()), b)
        print(f'{a:13} {b:13} {len(where):8}  {"" if allowed else "UPWARD"}', file=out)
        if not allowed:
            upward += 1
            for w in where:
                problems.append(f'upward include: {w}')
    print(f'{len(edges)} folder edges, {upward} upward', file=out)
    return problems


def floor_of_object(path):
    """The floor of an object file of build/CMakeFiles/kestrune_<floor>.dir/ (the query side) or
    engine_<floor>.dir/ (the engine's floors), or None."""
    m = re.search(r'(?:^|/)kestrune_(\w+)\.dir', path)
    if m:
        return m.group(1)
    m = re.search(r'(?:^|/)engine_(\w+)\.dir', path)
    return f'engine/{m.group(1)}' if m else None


def check_objects(build, layers, out=sys.stdout):
    """Upward uses among the object files of the floors of both libraries."""
    objects = collections.defaultdict(list)
    for dirpath, _, names in os.walk(os.path.join(build, 'CMakeFiles')):
        floor = floor_of_object(dirpath)
        if floor in layers:
            objects[floor] += [os.path.join(dirpath, n) for n in names if n.endswith('.o')]
    defined, used = {}, []
    for floor, files in objects.items():
        for path in files:
            listing = subprocess.run(['nm', '-P', path], capture_output=True, text=True,
                                     check=True).stdout
            for line in listing.splitlines():
                parts = line.split()
                if len(parts) < 2:
                    continue
                if parts[1] == 'U':
                    used.append((floor, os.path.basename(path), parts[0]))
                elif parts[1] in 'TDBRVW':
                    defined.setdefault(parts[0], floor)
    problems = []
    for floor, name, symbol in used:
        owner = defined.get(symbol)
        if owner is not None and owner != floor and not allows(layers[floor], owner):
            problems.append(f'upward use: {floor}/{name} needs {symbol} of {owner}/')
    print(f'{sum(len(f) for f in objects.values())} object files of {len(objects)} floors, '
          f'{len(problems)} upward uses', file=out)
    return problems


def self_test(root, cxx, layer_roots, public_include):
    """Adds an upward include to a copy of src/ and shows that the check (and the build) fail."""
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(os.path.join(root, 'src'), os.path.join(tmp, 'src'))
        if check(tmp, out=open(os.devnull, 'w')):
            failures.append('the unchanged copy of src/ does not pass')
        probe = os.path.join(tmp, 'src', 'base', 'upward_probe.cc')
        with open(probe, 'w') as f:
            f.write('#include "shell/shell.h"\n')
        problems = check(tmp, out=open(os.devnull, 'w'))
        if problems != ['upward include: base/upward_probe.cc: shell/shell.h']:
            failures.append(f'an include of shell/ in base/ is not reported alone: {problems}')
        with open(probe, 'w') as f:
            f.write('#include "../shell/shell.h"\n')
        if not check(tmp, out=open(os.devnull, 'w')):
            failures.append('an include of ../shell/ in base/ is not reported')
        os.remove(probe)
        # The engine's floors: the store may not reach the transactions above it.
        probe = os.path.join(tmp, 'src', 'engine', 'store', 'upward_probe.cc')
        with open(probe, 'w') as f:
            f.write('#include "engine/txn/journal.h"\n')
        problems = check(tmp, out=open(os.devnull, 'w'))
        if problems != ['upward include: engine/store/upward_probe.cc: engine/txn/journal.h']:
            failures.append(f'an include of engine/txn/ in engine/store/ is not reported alone: '
                            f'{problems}')
        with open(probe, 'w') as f:
            f.write('#include "../../engine/api/open_close.h"\n')
        if not check(tmp, out=open(os.devnull, 'w')):
            failures.append('an include of engine/api/ in engine/store/ is not reported')
        with open(probe, 'w') as f:
            f.write('#include "query/plan.h"\n')
        if not check(tmp, out=open(os.devnull, 'w')):
            failures.append('an include of query/ in engine/store/ is not reported')
    if cxx:
        # The build's include root of base/ must find the engine's headers and not the shell's.
        flags = ['-fsyntax-only', '-std=c++20', '-I', os.path.join(layer_roots, 'base'),
                 '-I', public_include, '-x', 'c++', '-']
        for header, should_compile in (('engine/io/db_global.h', True), ('base/session.h', True),
                                       ('shell/shell.h', False), ('lang/parser.h', False),
                                       ('eval/expr_eval.h', False)):
            run = subprocess.run([cxx] + flags, input=f'#include "{header}"\n', text=True,
                                 capture_output=True)
            compiled = run.returncode == 0
            if compiled != should_compile:
                failures.append(f'{header} from base/: compiled={compiled}, expected '
                                f'{should_compile}\n{run.stderr}')
            elif not compiled and 'No such file' not in run.stderr:
                failures.append(f'{header} from base/ failed for another reason:\n{run.stderr}')
        # The include root of the engine's store floor finds the floors below it only.
        flags = ['-fsyntax-only', '-std=c++20', '-I', os.path.join(layer_roots, 'engine_store'),
                 '-I', public_include, '-x', 'c++', '-']
        for header, should_compile in (('engine/io/errors.h', True),
                                       ('engine/store/page_cache.h', True),
                                       ('engine/txn/journal.h', False),
                                       ('engine/api/open_close.h', False),
                                       ('base/session.h', False)):
            run = subprocess.run([cxx] + flags, input=f'#include "{header}"\n', text=True,
                                 capture_output=True)
            compiled = run.returncode == 0
            if compiled != should_compile:
                failures.append(f'{header} from engine/store/: compiled={compiled}, expected '
                                f'{should_compile}\n{run.stderr}')
            elif not compiled and 'No such file' not in run.stderr:
                failures.append(f'{header} from engine/store/ failed for another reason:\n'
                                f'{run.stderr}')
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--source', required=True, help='the source tree (holding src/)')
    parser.add_argument('--layers', help='another layering table than src/layers.txt')
    parser.add_argument('--self-test', action='store_true')
    parser.add_argument('--cxx', help='compiler for the self-test of the build\'s include roots')
    parser.add_argument('--layer-roots', help='the build\'s include roots (build/layers)')
    parser.add_argument('--public-include', help='the public headers (include/)')
    parser.add_argument('--objects', help='a build tree whose object files are checked too')
    args = parser.parse_args()
    if args.self_test:
        failures = self_test(args.source, args.cxx, args.layer_roots, args.public_include)
        for f in failures:
            print('self-test: ' + f)
        print('self-test: ' + ('FAILED' if failures else 'an upward include is caught'))
        return 1 if failures else 0
    problems = check(args.source, args.layers)
    if args.objects:
        layers = read_layers(args.layers or os.path.join(args.source, 'src', 'layers.txt'))
        problems += check_objects(args.objects, layers)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
