// JNI_OnLoad: the Java VM hands itself to the library when a Java host
// loads it. The VM is kept for the Bluetooth bridge, which attaches the
// driver's own threads to it on first use; the natives are found by their
// exported names, so nothing is registered here.
#include <jni.h>

#include "links/java_bridge/jni_helper.h"

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/)
{
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), Brantor::kJniVersion) != JNI_OK ||
        env == nullptr) {
        return 0;
    }
    Brantor::JNIHelper::SetJavaVM(vm);
    Brantor::JNIHelper::Init();
    return Brantor::kJniVersion;
}
