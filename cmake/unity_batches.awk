# Assigns C++ sources to unity batches (see korvel_unity_sources in korvel.cmake).
#   awk -v batch=<most per batch> [-v by_directory=1] -f unity_batches.awk <sources...>
# prints "<directory> <batch index> <source>" for every source, in the order given.
#
# Sources share a batch only when no name at file scope that
# stays local to its file is defined in both: names in an anonymous namespace
# or declared static, and macros. Those are read from unindented lines, as the
# sources are formatted; a clash this misses shows as a compile error and the
# file is then compiled alone (SKIP_UNITY_BUILD_INCLUSION).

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

function place(    d, i, b, n, clash, name) {
  if (file == "") return
  # A library's sources batch together across its subdirectories (most of a
  # compilation is the headers they all share); with -v by_directory=1 (test
  # sources, which name their component's namespaces freely) only within one.
  d = file
  if (!sub(by_directory ? "/[^/]*$" : "/.*$", "", d)) d = "."
  for (b = 0; b < batches[d]; b++) {
    if (members[d, b] >= batch) continue
    clash = 0
    for (name in names) {
      if (!((d, b, name) in taken)) continue
      if (names[name] == "" || taken[d, b, name] != names[name]) { clash = 1; break }
    }
    if (!clash) break
  }
  if (b == batches[d]) { batches[d]++; members[d, b] = 0 }
  members[d, b]++
  for (name in names) taken[d, b, name] = names[name]
  print d, b, file
}

FNR == 1 { place(); file = FILENAME; anonymous = 0; split("", names) }
/^namespace \{/ { anonymous = 1; next }
/^\}  \/\/ (anonymous )?namespace$/ { anonymous = 0; next }
/^#define [A-Za-z_]/ { name = $2; sub(/\(.*/, "", name); names[name] = ""; next }
/^[A-Za-z_]/ {
  if (anonymous || $0 ~ /^(template ?<.*> ?)?static /) {
    name = local_name($0)
    if (name != "") names[name] = value
  }
}
END { place() }
