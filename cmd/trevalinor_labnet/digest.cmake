# Writes the SHA-256 of the service program into a header of the installer, which copies no
# other program to where it runs as root.
file(SHA256 "${PROGRAM}" digest)
set(text "// Made by the build: the SHA-256 of trevalinor_labsvc.\n#pragma once\ninline constexpr char kServiceDigest[] = \"${digest}\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
