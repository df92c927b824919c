# The Java host class com.velko.rp1210.VelkoRp1210Library, compiled with
# javac -h: the generated header declares every native as the class does, and
# the natives include it, so a native whose C signature differs from its Java
# declaration does not compile. The libraries take only jni.h's types and the
# JNIEnv function table from the JDK; they never link libjvm.
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  # FindJNI looks for the JDK of the javac found above.
  get_filename_component(_velko_javac "${Java_JAVAC_EXECUTABLE}" REALPATH)
  get_filename_component(_velko_jdk_bin "${_velko_javac}" DIRECTORY)
  get_filename_component(JAVA_HOME "${_velko_jdk_bin}" DIRECTORY)
endif()
find_package(JNI REQUIRED)
include(UseJava)

set(VELKO_JAVA_DIR ${CMAKE_BINARY_DIR}/java)
set(VELKO_JNI_HEADER_DIR ${CMAKE_BINARY_DIR}/jni)
add_jar(velko_rp1210_java
  SOURCES ${CMAKE_SOURCE_DIR}/bindings/java/com/velko/rp1210/VelkoRp1210Library.java
  OUTPUT_NAME velko-rp1210
  OUTPUT_DIR ${VELKO_JAVA_DIR}
  GENERATE_NATIVE_HEADERS velko_rp1210_jni_headers DESTINATION ${VELKO_JNI_HEADER_DIR})
get_target_property(VELKO_RP1210_JAR velko_rp1210_java JAR_FILE)

# What a native source needs: jni.h and the generated header.
set(VELKO_JNI_INCLUDE_DIRS ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2} ${VELKO_JNI_HEADER_DIR})
