# An include of a Windows header: one of the system's, or one of ours, which are named
# "<name>_win.h". Matched by the platform names check.
set(hm_windows_include_regex "#[ \t]*include[ \t]*(<(windows|winternl|ntstatus|winioctl|bcrypt|winhttp|shlobj|commctrl|objbase|shellapi|tlhelp32|psapi)\\.h>|\"[^\"]*_win\\.h\")")
