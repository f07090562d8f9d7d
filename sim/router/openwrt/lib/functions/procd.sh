# procd's shell side for init scripts (USE_PROCD=1), sourced by /etc/rc.common: the procd_*
# functions collect a service's instances and triggers and hand them to the bus's `service`
# object in one `ubus call service set`.

_PROCD_ARRAYS=" command netdev file respawn "
_PROCD_TABLES=" env data limits "
_PROCD_BOOLEANS=" stdout stderr "
_PROCD_TEXTS=" user group pidfile "
_PROCD_INTEGERS=" nice term_timeout "

# The JSON text of a string.
_procd_json_string() {
	printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e "s/$(printf '\t')/\\\\t/g" |
		awk 'BEGIN { printf "\"" } NR > 1 { printf "%s", "\\n" } { printf "%s", $0 } END { printf "\"" }'
}

_procd_kind() {
	for _kind in ARRAYS TABLES BOOLEANS TEXTS INTEGERS; do
		eval "_types=\$_PROCD_$_kind"
		case $_types in *" $1 "*) echo "$_kind"; return 0 ;; esac
	done
	return 1
}

# Elements of an array or members of a table, comma separated; other kinds: the value itself.
_procd_items() {
	_kind=$1
	shift
	_out=
	case $_kind in
	ARRAYS)
		for _v in "$@"; do _out="$_out${_out:+,}$(_procd_json_string "$_v")"; done ;;
	TABLES)
		for _v in "$@"; do
			_out="$_out${_out:+,}$(_procd_json_string "${_v%%=*}"):$(_procd_json_string "${_v#*=}")"
		done ;;
	BOOLEANS)
		case $1 in 1 | true) _out=true ;; *) _out=false ;; esac ;;
	TEXTS)
		_out=$(_procd_json_string "$1") ;;
	INTEGERS)
		case $1 in '' | *[!0-9]*) echo "procd: $1 is not a number" >&2; return 1 ;; esac
		_out=$1 ;;
	esac
	printf '%s' "$_out"
}

procd_open_service() {
	_procd_service=$1
	_procd_script=$2
	_procd_instances=
	_procd_instance_count=0
	_procd_triggers=
}

procd_open_instance() {
	_procd_instance_count=$((_procd_instance_count + 1))
	_procd_instance=${1:-instance$_procd_instance_count}
	_procd_params=
}

_procd_param() {
	_mode=$1
	_type=$2
	shift 2
	_kind=$(_procd_kind "$_type") || { echo "procd_${_mode}_param: unknown parameter $_type" >&2; return 1; }
	if [ "$_type" = respawn ] && [ $# -eq 0 ]; then
		set -- 3600 5 5
	fi
	_items=$(_procd_items "$_kind" "$@") || return 1
	eval "_old=\${_procd_p_$_type-}"
	case $_kind in ARRAYS | TABLES)
		[ "$_mode" = append ] && [ -n "$_old" ] && _items="$_old${_items:+,}$_items" ;;
	esac
	eval "_procd_p_$_type=\$_items"
	case " $_procd_params " in *" $_type "*) ;; *) _procd_params="$_procd_params $_type" ;; esac
}

procd_set_param() {
	_procd_param set "$@"
}

procd_append_param() {
	_procd_param append "$@"
}

procd_close_instance() {
	_members=
	for _type in $_procd_params; do
		eval "_v=\$_procd_p_$_type"
		case $(_procd_kind "$_type") in
		ARRAYS) _v="[$_v]" ;;
		TABLES) _v="{$_v}" ;;
		esac
		_members="$_members${_members:+,}\"$_type\":$_v"
		unset "_procd_p_$_type"
	done
	_procd_instances="$_procd_instances${_procd_instances:+,}$(_procd_json_string "$_procd_instance"):{$_members}"
}

# Asks for `/etc/init.d/NAME reload` when one of these UCI configurations changes.
procd_add_reload_trigger() {
	for _config in "$@"; do
		_t="[\"config.change\",[\"if\",[\"eq\",\"package\",$(_procd_json_string "$_config")],"
		_t="$_t[\"run_script\",$(_procd_json_string "$_procd_script"),\"reload\"]],1000]"
		_procd_triggers="$_procd_triggers${_procd_triggers:+,}$_t"
	done
}

procd_close_service() {
	ubus call service set "{\"name\":$(_procd_json_string "$_procd_service"),\"script\":$(_procd_json_string "$_procd_script"),\"instances\":{$_procd_instances},\"triggers\":[$_procd_triggers]}" >/dev/null
}

# {"name"[, "instance"]} of a service for the `service` object.
_procd_selector() {
	printf '{"name":%s%s}' "$(_procd_json_string "$1")" "${2:+,\"instance\":$(_procd_json_string "$2")}"
}

procd_kill() {
	# A service that is not running is not an error.
	ubus call service delete "$(_procd_selector "$1" "$2")" >/dev/null 2>&1
	return 0
}

# The `service list` entry of a service ("" when procd does not know it).
_procd_list() {
	ubus call service list "$(_procd_selector "$1")" 2>/dev/null
}

procd_running() {
	case $(_procd_list "$1") in *'"running": true'*) return 0 ;; esac
	return 1
}
