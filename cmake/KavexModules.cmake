# One static library per core module, so a module and its tests build without the rest.
# A module's sources are core/src/<name>.cpp and core/src/<name>/*.cpp; a module without
# sources yet is an interface library over its headers.
set(KAVEX_MODULES "" CACHE INTERNAL "")

function(kavex_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/core/src/${name}.cpp
       ${PROJECT_SOURCE_DIR}/core/src/${name}/*.cpp)
  list(APPEND srcs ${M_EXTRA_SOURCES})
  set(target kavex_${name})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    # core/src holds the platform layer and detail headers: private to the library.
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/core/include
                                         PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
    target_link_libraries(${target} PRIVATE kavex_warnings)
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/core/include)
    set(scope INTERFACE)
  endif()
  foreach(dep IN LISTS M_DEPS)
    target_link_libraries(${target} ${scope} kavex_${dep})
  endforeach()
  if(M_LIBS)
    target_link_libraries(${target} ${scope} ${M_LIBS})
  endif()
  set(KAVEX_MODULES ${KAVEX_MODULES} ${name} CACHE INTERNAL "")
endfunction()
