# Packs the self-contained executable for download, run with -P by the release build's
# release_archive target:
#   NAME.tar.gz         NAME/ferrox (stripped), NAME/ferrox.1, NAME/ferrox.bash
#   NAME.tar.gz.sha256  its SHA-256, as sha256sum -c reads it
# The archive is the same for the same executable: names sorted, no owners, the files
# dated at the commit, gzip without a time stamp.
foreach(var NAME BINARY STRIP SOURCE_DIR OUTPUT_DIR MTIME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ReleaseArchive.cmake needs -D${var}=...")
  endif()
endforeach()

set(stage "${OUTPUT_DIR}/release-archive")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/${NAME}")
execute_process(COMMAND "${STRIP}" -o "${stage}/${NAME}/ferrox" "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE "${SOURCE_DIR}/docs/ferrox.1" "${stage}/${NAME}/ferrox.1")
file(COPY_FILE "${SOURCE_DIR}/completions/ferrox.bash" "${stage}/${NAME}/ferrox.bash")
file(CHMOD "${stage}/${NAME}/ferrox" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(CHMOD "${stage}/${NAME}/ferrox.1" "${stage}/${NAME}/ferrox.bash"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(archive "${OUTPUT_DIR}/${NAME}.tar.gz")
execute_process(
  COMMAND tar --create --sort=name --owner=0 --group=0 --numeric-owner "--mtime=${MTIME}"
          --format=gnu -C "${stage}" "${NAME}"
  COMMAND gzip -9 -n
  OUTPUT_FILE "${archive}"
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${stage}")
file(SHA256 "${archive}" sum)
file(WRITE "${archive}.sha256" "${sum}  ${NAME}.tar.gz\n")
message(STATUS "${archive}")
message(STATUS "${archive}.sha256")
