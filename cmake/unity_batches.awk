# Assigns C++ sources to unity batches (see korvel_unity_sources in korvel.cmake).
#   awk -v batch=<most per batch> [-v tests=1] -f unity_batches.awk <sources...>
# prints "<group> <batch index> <source>" for every source; within a batch,
# sources that open no using-directive or unnamed namespace at file scope come
# first.
#
# Sources share a batch only when
# - no name at file scope that stays local to its file is defined in both
#   in the same or an enclosing namespace: names in an unnamed namespace or
#   declared static, and macros;
# - neither declares (itself or through the project headers it includes) a
#   namespace that would hide one the other names: a test inside
#   a::b that writes testing:: means the test framework's until some other
#   source of the batch declares a::testing;
# - with tests=1 (test sources), sources of different directories
#   keep their file-scope using-directives and unnamed namespaces apart:
#   at most one directory's sources that have them share a batch, after all
#   the sources that have none.
# Declarations are read from unindented lines, as the sources are formatted;
# a clash this misses shows as a compile error and the file is then compiled
# alone (SKIP_UNITY_BUILD_INCLUSION).

function local_name(line,    m) {
  value = ""
  sub(/^template ?<.*> ?/, "", line)
  sub(/^(static|inline|constexpr|constinit|const|thread_local|extern) /, "", line)
  if (match(line, /^(struct|class|enum class|enum struct|enum|union) [A-Za-z_][A-Za-z0-9_]*/)) {
    m = substr(line, 1, RLENGTH)
    sub(/.* /, "", m)
    return m
  }
  if (line ~ /^using namespace /) return ""
  # A using-declaration names another's entity: its target is its value.
  if (match(line, /^using [A-Za-z0-9_:]*::[A-Za-z_][A-Za-z0-9_]*;/)) {
    value = substr(line, 7, RLENGTH - 7)
    m = value
    sub(/.*::/, "", m)
    return m
  }
  # An alias may be repeated for the same type: its target is its value.
  if (match(line, /^using [A-Za-z_][A-Za-z0-9_]* ?= ?/)) {
    m = substr(line, 7, RLENGTH - 6)
    sub(/ ?= ?$/, "", m)
    value = substr(line, RLENGTH + 1)
    return m
  }
  if (line ~ /^(return|namespace|using|if|for|while|switch|case|default|else|do|public|private|protected)[^A-Za-z0-9_]/) return ""
  # A variable's name stands before the first "=", "{", "[" or ";"; a
  # function's before the first "(" (unless it is a member defined outside its
  # class, an operator or a macro such as TEST).
  if (!match(line, /[={[;(]/)) return ""
  m = substr(line, 1, RSTART - 1)
  if (substr(line, RSTART, 1) == "(" && m ~ /::[A-Za-z0-9_]*$/) return ""
  sub(/ +$/, "", m)
  sub(/.*[^A-Za-z0-9_]/, "", m)
  if (m !~ /[a-z]/ || m == "operator") return ""
  return m
}

# The namespace an unindented "namespace X {" opens: names with "::" are
# written whole, a single name nests in the namespace open around it.
function opened(line, around,    m) {
  m = line
  sub(/^namespace /, "", m)
  sub(/ *\{.*/, "", m)
  if (m !~ /::/ && around != "") m = around "::" m
  return m
}

# "a::b::c" and the namespaces around it, space separated.
function with_outer(ns,    all) {
  all = ns
  while (sub(/::[^:]*$/, "", ns)) all = all " " ns
  return all
}

# Reads a project header once: the namespaces it declares and the project
# headers it includes.
function parse_header(path,    line, around, m) {
  if (path in parsed) return
  parsed[path] = 1
  around = ""
  while ((getline line < path) > 0) {
    if (line ~ /^#include "/) {
      m = line
      sub(/^#include "/, "", m)
      sub(/".*/, "", m)
      header_includes[path] = header_includes[path] " " m
    } else if (line ~ /^namespace [A-Za-z_][A-Za-z0-9_:]* \{/) {
      m = opened(line, line ~ /^namespace [A-Za-z0-9_]* \{/ ? around : "")
      if (m ~ /::/) around = m
      header_declares[path] = header_declares[path] " " with_outer(m)
    }
  }
  close(path)
}

# Adds to declared[] the namespaces a project header declares, and those of
# the project headers it includes.
function add_header(path,    list, n, i) {
  if (path in seen) return
  seen[path] = 1
  parse_header(path)
  n = split(header_declares[path], list, " ")
  for (i = 1; i <= n; i++) declared[list[i]] = 1
  n = split(header_includes[path], list, " ")
  for (i = 1; i <= n; i++) add_header(list[i])
}

# True when source g declares (or sees declared) a namespace P::x that source
# f does not see, while f names x (as a qualifier or otherwise) from inside P
# or through a using-directive for P: there, x would then mean g's namespace.
function hides(g, f,    d, nd, i, x, outer, ns) {
  nd = split(decl_of[g], d, " ")
  for (i = 1; i <= nd; i++) {
    if (d[i] !~ /::/ || (f, d[i]) in declared_at) continue
    x = d[i]
    sub(/.*::/, "", x)
    outer = d[i]
    sub(/::[^:]*$/, "", outer)
    if ((f, outer) in directive_at && (f, x) in named_at) return 1
    if ((f, x "@" outer) in use_at) return 1
    for (ns in scopes) if (index(ns, outer "::") == 1 && (f, x "@" ns) in use_at) return 1
  }
  return 0
}

# Nested or equal namespaces see each other's names.
function related(a, b) {
  return a == "" || b == "" || a == b || index(a, b "::") == 1 || index(b, a "::") == 1
}

function place(    d, b, clash, name, key, other, ns, n, i, list) {
  if (file == "") return
  # A library's sources batch together across its subdirectories (most of a
  # compilation is the headers they all share); so do test sources, except
  # those that change the file scope (below).
  d = file
  if (!sub(tests ? "/[^/]*$" : "/.*$", "", d)) d = "."
  group = tests ? "tests" : d
  decl_list = ""
  for (key in declared) { decl_list = decl_list " " key; declared_at[file, key] = 1 }
  for (key in directives) directive_at[file, key] = 1
  if (length(directives)) for (key in plain) uses[key] = 1
  for (key in uses) {
    use_at[file, key] = 1
    split(key, list, "@")
    named_at[file, list[1]] = 1
    scopes[list[2]] = 1
  }
  decl_of[file] = decl_list
  for (b = 0; b < batches[group]; b++) {
    if (members[group, b] >= batch) continue
    if (tests && open_scope && (group, b) in scope_dir && scope_dir[group, b] != d) continue
    clash = 0
    for (key in names) {
      split(key, list, SUBSEP)
      ns = list[1]; name = list[2]
      for (i = 1; i <= taken[group, b, name] && !clash; i++) {
        if (!related(taken_ns[group, b, name, i], ns)) continue
        if (names[key] == "" || taken_value[group, b, name, i] != names[key]) clash = 1
      }
      if (clash) break
    }
    if (!clash) {
      n = split(batch_files[group, b], list, " ")
      for (i = 1; i <= n && !clash; i++) {
        other = list[i]
        if (hides(other, file) || hides(file, other)) clash = 1
      }
    }
    if (!clash) break
  }
  if (b == batches[group]) { batches[group]++; members[group, b] = 0 }
  members[group, b]++
  if (tests && open_scope) scope_dir[group, b] = d
  for (key in names) {
    split(key, list, SUBSEP)
    i = ++taken[group, b, list[2]]
    taken_ns[group, b, list[2], i] = list[1]
    taken_value[group, b, list[2], i] = names[key]
  }
  batch_files[group, b] = batch_files[group, b] " " file
  count++
  order[count] = file
  where[file] = group " " b
  late[file] = open_scope
}

function reset() {
  file = FILENAME; anonymous = 0; open_scope = 0; depth = 0
  split("", names); split("", uses); split("", declared); split("", directives); split("", seen)
  split("", plain)
}

FNR == 1 { place(); reset() }
/^#include "/ {
  inc = $0
  sub(/^#include "/, "", inc)
  sub(/".*/, "", inc)
  add_header(inc)
  next
}
/^namespace \{/ { anonymous = 1; if (depth == 0) open_scope = 1; next }
/^\}  \/\/ (anonymous )?namespace$/ { anonymous = 0; next }
/^namespace [A-Za-z_][A-Za-z0-9_:]* \{/ {
  depth++
  stack[depth] = opened($0, $2 ~ /::/ ? "" : stack[depth - 1])
  n = split(with_outer(stack[depth]), list, " ")
  for (i = 1; i <= n; i++) declared[list[i]] = 1
  next
}
/^\}  \/\/ namespace / { if (depth > 0) depth--; next }
# A namespace alias may be repeated for the same namespace: its target is its value.
/^namespace [A-Za-z_][A-Za-z0-9_]* = / {
  alias = $4
  sub(/;.*/, "", alias)
  names[depth > 0 ? stack[depth] : "", $2] = alias
  next
}
/^#define [A-Za-z_]/ { name = $2; sub(/\(.*/, "", name); names["", name] = ""; next }
{
  # Names written without a leading "::" (lower-case ones: namespaces are),
  # and using-directives, are looked up from the namespace they stand in.
  scope = depth > 0 ? stack[depth] : ""
  line = $0
  if (line ~ /^ *using namespace /) {
    target = line
    sub(/^ *using namespace /, "", target)
    sub(/ *;.*/, "", target)
    if (depth == 0) open_scope = 1
    first = target
    sub(/::.*/, "", first)
    uses[first "@" scope] = 1
    directives[target] = 1
    if (scope != "") directives[scope "::" target] = 1
    next
  }
  while (match(line, /(^|[^A-Za-z0-9_:.])[a-z_][a-z0-9_]*(::)?/)) {
    q = substr(line, RSTART, RLENGTH)
    sub(/^[^a-z_]/, "", q)
    # A plain name meets a namespace only as a compile error: counted where
    # a using-directive brings in names that are easily such (fixtures).
    if (sub(/::$/, "", q)) uses[q "@" scope] = 1
    else plain[q "@" scope] = 1
    line = substr(line, RSTART + RLENGTH)
  }
}
/^[A-Za-z_]/ {
  if (anonymous || $0 ~ /^(template ?<.*> ?)?static /) {
    name = local_name($0)
    if (name != "") names[(anonymous && depth == 0) ? "" : (depth > 0 ? stack[depth] : ""), name] = value
  }
}
END {
  place()
  # Sources that change the file scope come last in their batch.
  for (pass = 0; pass < 2; pass++)
    for (i = 1; i <= count; i++) if (late[order[i]] == pass) print where[order[i]], order[i]
}
