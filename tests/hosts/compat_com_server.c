/* The smallest in-process COM server a script host can create: one class
   whose object answers IUnknown and IDispatch (no members). It imports a
   function of menushell.dll, so that COM's load of it needs that DLL, which
   no loader entry point is asked for. */
#define COBJMACROS
#include <windows.h>
#include <ole2.h>

__declspec(dllimport) int ImageTest_menushell(void);

/* Counts live objects plus outstanding LockServer(TRUE) calls. The static factory is not counted,
   so holding only a factory pointer does not keep DllCanUnloadNow from answering S_OK. */
static LONG locks;

/* iface must stay the first field: the methods cast the IDispatch pointer straight to Object*, and
   ObjRelease hands that same pointer to HeapFree as the start of the block. */
typedef struct {
  IDispatch iface;
  LONG refs;
} Object;

static HRESULT STDMETHODCALLTYPE ObjQueryInterface(IDispatch* self, REFIID riid, void** out) {
  if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IDispatch)) {
    *out = self;
    /* The pointer handed out carries its own reference. The macro calls through lpVtbl, so the
       vtable must be set before the first query. */
    IDispatch_AddRef(self);
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}
static ULONG STDMETHODCALLTYPE ObjAddRef(IDispatch* self) {
  return (ULONG)InterlockedIncrement(&((Object*)self)->refs);
}
static ULONG STDMETHODCALLTYPE ObjRelease(IDispatch* self) {
  /* Kept in a local because self is already freed when the count reached zero and is returned. */
  const LONG refs = InterlockedDecrement(&((Object*)self)->refs);
  if (refs == 0) {
    HeapFree(GetProcessHeap(), 0, self);
    /* Pairs with the increment in FactoryCreateInstance. */
    InterlockedDecrement(&locks);
  }
  return (ULONG)refs;
}
static HRESULT STDMETHODCALLTYPE ObjGetTypeInfoCount(IDispatch* self, UINT* count) {
  (void)self;
  *count = 0;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ObjGetTypeInfo(IDispatch* self, UINT i, LCID l, ITypeInfo** t) {
  (void)self; (void)i; (void)l;
  *t = NULL;
  return E_NOTIMPL;
}
static HRESULT STDMETHODCALLTYPE ObjGetIDsOfNames(IDispatch* self, REFIID r, LPOLESTR* n, UINT c,
                                                  LCID l, DISPID* ids) {
  (void)self; (void)r; (void)n; (void)c; (void)l; (void)ids;
  return DISP_E_UNKNOWNNAME;
}
static HRESULT STDMETHODCALLTYPE ObjInvoke(IDispatch* self, DISPID id, REFIID r, LCID l, WORD f,
                                           DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) {
  (void)self; (void)id; (void)r; (void)l; (void)f; (void)p; (void)v; (void)e; (void)a;
  return DISP_E_MEMBERNOTFOUND;
}
/* The initialisers are positional, so their order must match IDispatch: the three IUnknown methods
   first, then its own four. */
static IDispatchVtbl objectVtbl = {ObjQueryInterface, ObjAddRef,        ObjRelease, ObjGetTypeInfoCount,
                                   ObjGetTypeInfo,    ObjGetIDsOfNames, ObjInvoke};

static HRESULT STDMETHODCALLTYPE FactoryQueryInterface(IClassFactory* self, REFIID riid, void** out) {
  if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IClassFactory)) {
    *out = self;
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}
/* The factory is static and never freed, so these counts are constants, and Release never reports
   zero. */
static ULONG STDMETHODCALLTYPE FactoryAddRef(IClassFactory* self) { (void)self; return 2; }
static ULONG STDMETHODCALLTYPE FactoryRelease(IClassFactory* self) { (void)self; return 1; }
static HRESULT STDMETHODCALLTYPE FactoryCreateInstance(IClassFactory* self, IUnknown* outer,
                                                       REFIID riid, void** out) {
  Object* object;
  HRESULT hr;
  (void)self;
  *out = NULL;
  if (outer != NULL) return CLASS_E_NOAGGREGATION;
  object = HeapAlloc(GetProcessHeap(), 0, sizeof *object);
  if (object == NULL) return E_OUTOFMEMORY;
  object->iface.lpVtbl = &objectVtbl;
  object->refs = 1;
  InterlockedIncrement(&locks);
  /* The creation reference covers the query. On success refs goes 1, 2, 1 and the caller owns what
     remains; for an unsupported riid it goes 1, 0, so ObjRelease frees the object and takes back
     the lock. */
  hr = ObjQueryInterface(&object->iface, riid, out);
  ObjRelease(&object->iface);
  return hr;
}
static HRESULT STDMETHODCALLTYPE FactoryLockServer(IClassFactory* self, BOOL lock) {
  (void)self;
  if (lock) InterlockedIncrement(&locks); else InterlockedDecrement(&locks);
  return S_OK;
}
static IClassFactoryVtbl factoryVtbl = {FactoryQueryInterface, FactoryAddRef, FactoryRelease,
                                        FactoryCreateInstance, FactoryLockServer};
static IClassFactory factory = {&factoryVtbl};

/* The class id is ignored: each one gets the same factory, and only riid decides whether the call
   succeeds. */
HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                               void** out) {
  (void)clsid;
  /* The import is used, so the linker keeps it. */
  if (ImageTest_menushell() != 1) return E_UNEXPECTED;
  return FactoryQueryInterface(&factory, riid, out);
}

HRESULT STDAPICALLTYPE DllCanUnloadNow(void) {
  return locks == 0 ? S_OK : S_FALSE;
}
