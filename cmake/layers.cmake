# Layers the build enforces. Each folder of src/ is a target whose headers
# are reached as "folder/header.h" through an include root of its own (a
# directory holding only a link to the folder), so a target sees its own
# headers and those of the targets it links, and no others: an include that
# runs the wrong way does not compile. tests/layers proves it.
function(skenzatron_layer target folder)
  set(root ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
