# Bash completion for vibroctl: verbs, the db verbs, each verb's options, then file names
# (ports, databases, Hapset files, pictures).
_vibroctl() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local verbs="ports info pulse gain freq ramp stop raw monitor record replay sim db play draw demo"
    local dbverbs="create import export list show delete"
    if [[ $COMP_CWORD -eq 1 || ( $COMP_CWORD -eq 2 && ${COMP_WORDS[1]} == -* ) ]]; then
        COMPREPLY=($(compgen -W "$verbs --help --version --quiet --trace --record" -- "$current"))
    elif [[ ${COMP_WORDS[1]} == db && $COMP_CWORD -eq 2 ]]; then
        COMPREPLY=($(compgen -W "$dbverbs" -- "$current"))
    elif [[ $current == -* ]]; then
        local verb=${COMP_WORDS[1]}
        [[ $verb == db ]] && verb="db ${COMP_WORDS[2]}"
        # Only the verb's own option lines ("  --tactor INT ...", "  -o,--output ..."): its
        # descriptions and the shared footer name options of other verbs. The global switches
        # are taken after a verb too.
        local options=$(vibroctl $verb --help 2>/dev/null | sed -n 's/^  \(-[a-zA-Z],\)\{0,1\}\(--[a-z-]*\).*/\2/p')
        COMPREPLY=($(compgen -W "$options --quiet --trace" -- "$current"))
    else
        COMPREPLY=($(compgen -f -- "$current"))
    fi
}
complete -o filenames -F _vibroctl vibroctl
