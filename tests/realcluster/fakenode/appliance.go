package main

// The appliance's in-cluster services, served on the addresses of the pods
// that the appliance's Services select, so that the API server's service
// proxy (services/<scheme>:<name>:<port>/proxy/...) really reaches a
// backend. They answer as kube-sim's simulated services do
// (sim/kubesim/appliance.py): the status service /activestate, the crypto
// service /v1/encryptionkeys and /v1/logconfig, the appliance all three.
// A service's port named "http" speaks TLS, any other plain HTTP, unless the
// annotation kube-sim/tls-ports names the TLS ports.

import (
	"context"
	"crypto/aes"
	"crypto/cipher"
	"crypto/ecdh"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"
	"sync"
	"time"
	"unicode/utf8"

	"golang.org/x/crypto/scrypt"
	authenticationv1 "k8s.io/api/authentication/v1"
	corev1 "k8s.io/api/core/v1"
	metav1 "k8s.io/apimachinery/pkg/apis/meta/v1"
	"k8s.io/apimachinery/pkg/labels"
	"k8s.io/apimachinery/pkg/util/intstr"
	"k8s.io/client-go/tools/cache"
)

const (
	backendAnnotation  = "kube-sim/backend"
	tlsPortsAnnotation = "kube-sim/tls-ports"
	tokenHeader        = "brev-auth-header"
	tokenAudience      = "brevctl-caller"
	tokenSubject       = "system:serviceaccount:tarnwick:tarnwick"
	pemType            = "DATA ENCRYPTION KEY SET"
	dekOwnerSuffix     = "/owner"
	dekOwner           = "crypto-svc"
	textPlain          = "text/plain; charset=utf-8"
)

// installedBackends: an appliance created through the API (an install)
// carries no backend annotation; its services are known by name.
var installedBackends = map[string]string{
	"tarnwick/tarnwick":        "appliance",
	"tarnwick/brev-crypto-svc": "crypto",
	"tarnwick/brev-status-svc": "status",
}

func serviceBackend(svc *corev1.Service) string {
	if b := svc.Annotations[backendAnnotation]; b != "" {
		return b
	}
	return installedBackends[svc.Namespace+"/"+svc.Name]
}

func tlsPorts(svc *corev1.Service) map[string]bool {
	value, ok := svc.Annotations[tlsPortsAnnotation]
	if !ok {
		return map[string]bool{"http": true}
	}
	out := map[string]bool{}
	for _, p := range strings.Split(value, ",") {
		if p = strings.TrimSpace(p); p != "" {
			out[p] = true
		}
	}
	return out
}

// appliance is the services' shared state: the status service's answer,
// the crypto service's own key set, the last log configuration and the
// calls answered. With a state directory, the state is written to
// DIR/appliance.json after every change and DIR/control.json is read at
// every request (the real tier's stand-in for kube-sim's /_sim/appliance).
type appliance struct {
	a        *agent
	stateDir string
	cert     tls.Certificate

	mu         sync.Mutex
	dekSet     []byte
	logConfig  map[string]interface{}
	calls      []map[string]interface{}
	resetSeen  string
	keysSeen   int
	listeners  map[string]map[int32]*podListener // pod key -> port -> listener
	activeSeen string
	applied    control // the last control.json taken into account
}

type podListener struct {
	server *http.Server
	tls    bool
}

type control struct {
	ActiveState string `json:"activeState,omitempty"`
	Keys        int    `json:"keys,omitempty"`
	Reset       string `json:"reset,omitempty"`
}

// followControl applies DIR/control.json as soon as it changes, so that the
// state a test reads next reflects it.
func (ap *appliance) followControl(ctx context.Context) {
	if ap.stateDir == "" {
		return
	}
	ticker := time.NewTicker(50 * time.Millisecond)
	defer ticker.Stop()
	for {
		ap.mu.Lock()
		ap.readControl()
		ap.mu.Unlock()
		select {
		case <-ctx.Done():
			return
		case <-ticker.C:
		}
	}
}

func newAppliance(a *agent, stateDir string, keys int) (*appliance, error) {
	cert, err := selfSigned("tarnwick", []string{"*.tarnwick.svc", "*.tarnwick.svc.cluster.local"})
	if err != nil {
		return nil, err
	}
	ap := &appliance{a: a, stateDir: stateDir, cert: cert, dekSet: newDekSet(keys),
		listeners: map[string]map[int32]*podListener{}}
	if stateDir != "" {
		if err := os.MkdirAll(stateDir, 0o700); err != nil {
			return nil, err
		}
	}
	ap.mu.Lock()
	ap.readControl()
	ap.save()
	ap.mu.Unlock()
	return ap, nil
}

func selfSigned(cn string, names []string) (tls.Certificate, error) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	template := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()), Subject: pkix.Name{CommonName: cn}, DNSNames: names,
		NotBefore: time.Now().Add(-5 * time.Minute), NotAfter: time.Now().Add(30 * 24 * time.Hour),
		KeyUsage: x509.KeyUsageDigitalSignature, ExtKeyUsage: []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

// newDekSet: count records of a 32-byte identifier, an X25519 private key
// and its public key.
func newDekSet(count int) []byte {
	var out []byte
	for i := 0; i < count; i++ {
		key, err := ecdh.X25519().GenerateKey(rand.Reader)
		if err != nil {
			log.Fatalf("fakenode: X25519 key: %v", err)
		}
		id := make([]byte, 32)
		_, _ = rand.Read(id)
		out = append(out, id...)
		out = append(out, key.Bytes()...)
		out = append(out, key.PublicKey().Bytes()...)
	}
	return out
}

// save writes the state for the tests; the caller holds mu.
func (ap *appliance) save() {
	if ap.stateDir == "" {
		return
	}
	state := map[string]interface{}{
		"activeState": ap.activeSeen, "dekSet": base64.StdEncoding.EncodeToString(ap.dekSet),
		"logConfig": ap.logConfig, "calls": ap.calls, "control": ap.applied,
	}
	if state["activeState"] == "" {
		state["activeState"] = "ACTIVE"
	}
	data, _ := json.Marshal(state)
	tmp := filepath.Join(ap.stateDir, "appliance.json.tmp")
	if err := os.WriteFile(tmp, data, 0o600); err == nil {
		_ = os.Rename(tmp, filepath.Join(ap.stateDir, "appliance.json"))
	}
}

// control reads DIR/control.json; the caller holds mu.
func (ap *appliance) readControl() {
	c := control{}
	if ap.stateDir != "" {
		if data, err := os.ReadFile(filepath.Join(ap.stateDir, "control.json")); err == nil {
			_ = json.Unmarshal(data, &c)
		}
	}
	changed := c != ap.applied
	ap.applied = c
	if c.ActiveState == "" {
		c.ActiveState = "ACTIVE"
	}
	changed = changed || c.ActiveState != ap.activeSeen
	ap.activeSeen = c.ActiveState
	if c.Keys > 0 && c.Keys != ap.keysSeen {
		ap.dekSet, ap.keysSeen, changed = newDekSet(c.Keys), c.Keys, true
	}
	if c.Reset != ap.resetSeen {
		ap.calls, ap.logConfig, ap.resetSeen, changed = nil, nil, c.Reset, true
	}
	if changed {
		ap.save()
	}
}

// ---- which pods serve what ----------------------------------------------

func selects(svc *corev1.Service, pod *corev1.Pod) bool {
	if len(svc.Spec.Selector) == 0 || svc.Namespace != pod.Namespace {
		return false
	}
	return labels.SelectorFromSet(svc.Spec.Selector).Matches(labels.Set(pod.Labels))
}

func targetPort(svcPort corev1.ServicePort, pod *corev1.Pod) int32 {
	switch {
	case svcPort.TargetPort.Type == intstr.String && svcPort.TargetPort.StrVal != "":
		for _, c := range pod.Spec.Containers {
			for _, p := range c.Ports {
				if p.Name == svcPort.TargetPort.StrVal {
					return p.ContainerPort
				}
			}
		}
		return 0
	case svcPort.TargetPort.IntVal != 0:
		return svcPort.TargetPort.IntVal
	}
	return svcPort.Port
}

// wanted: port -> TLS of the backends the pod serves, and the backend of
// each port.
func (ap *appliance) wanted(pod *corev1.Pod) (map[int32]bool, map[int32]string) {
	tlsOf, backendOf := map[int32]bool{}, map[int32]string{}
	if ap.a.services == nil {
		return tlsOf, backendOf
	}
	var services []*corev1.Service
	for _, obj := range ap.a.services.GetStore().List() {
		if svc, ok := obj.(*corev1.Service); ok && serviceBackend(svc) != "" && selects(svc, pod) {
			services = append(services, svc)
		}
	}
	sort.Slice(services, func(i, j int) bool { return services[i].Name < services[j].Name })
	for _, svc := range services {
		secure := tlsPorts(svc)
		for _, p := range svc.Spec.Ports {
			port := targetPort(p, pod)
			if port == 0 {
				continue
			}
			if _, taken := tlsOf[port]; taken {
				continue
			}
			tlsOf[port], backendOf[port] = secure[p.Name], serviceBackend(svc)
		}
	}
	return tlsOf, backendOf
}

// reconcile opens (and closes) the pod's service listeners to match the
// Services that select it now.
func (ap *appliance) reconcile(pod *corev1.Pod) {
	ip := pod.Status.PodIP
	if pod.DeletionTimestamp != nil || pod.Status.Phase != corev1.PodRunning || ip == "" ||
		pod.Spec.NodeName != ap.a.node {
		return
	}
	k := key(pod)
	want, _ := ap.wanted(pod)
	ap.mu.Lock()
	defer ap.mu.Unlock()
	have := ap.listeners[k]
	if have == nil {
		have = map[int32]*podListener{}
		ap.listeners[k] = have
	}
	for port, l := range have {
		if secure, ok := want[port]; !ok || secure != l.tls {
			_ = l.server.Close()
			delete(have, port)
		}
	}
	for port, secure := range want {
		if _, ok := have[port]; ok {
			continue
		}
		listener, err := net.Listen("tcp", net.JoinHostPort(ip, fmt.Sprint(port)))
		if err != nil {
			log.Printf("fakenode: service endpoint %s:%d of %s: %v", ip, port, k, err)
			continue
		}
		ns, name, p := pod.Namespace, pod.Name, port
		server := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			ap.serve(w, r, ns, name, p)
		})}
		if secure {
			listener = tls.NewListener(listener, &tls.Config{Certificates: []tls.Certificate{ap.cert}})
		}
		have[port] = &podListener{server: server, tls: secure}
		go func() { _ = server.Serve(listener) }()
	}
}

func (ap *appliance) forget(podKey string) {
	ap.mu.Lock()
	defer ap.mu.Unlock()
	for _, l := range ap.listeners[podKey] {
		_ = l.server.Close()
	}
	delete(ap.listeners, podKey)
}

// serviceChanged re-examines the running pods of the service's namespace.
func (ap *appliance) serviceChanged(namespace string) {
	if ap.a.pods == nil {
		return
	}
	for _, obj := range ap.a.pods.GetStore().List() {
		if pod, ok := obj.(*corev1.Pod); ok && pod.Namespace == namespace {
			ap.reconcile(pod)
		}
	}
}

func (ap *appliance) watchServices(informer cache.SharedIndexInformer) {
	changed := func(obj interface{}) {
		if tombstone, ok := obj.(cache.DeletedFinalStateUnknown); ok {
			obj = tombstone.Obj
		}
		if svc, ok := obj.(*corev1.Service); ok {
			ap.serviceChanged(svc.Namespace)
		}
	}
	_, _ = informer.AddEventHandler(cache.ResourceEventHandlerFuncs{
		AddFunc: changed, UpdateFunc: func(_, obj interface{}) { changed(obj) }, DeleteFunc: changed,
	})
}

// ---- the answers ---------------------------------------------------------

func (ap *appliance) serve(w http.ResponseWriter, r *http.Request, namespace, podName string, port int32) {
	body, _ := io.ReadAll(io.LimitReader(r.Body, 1<<20))
	backend := ""
	if obj, ok, _ := ap.a.pods.GetStore().GetByKey(namespace + "/" + podName); ok {
		_, backends := ap.wanted(obj.(*corev1.Pod))
		backend = backends[port]
	}
	code, ctype, out := ap.dispatch(r.Context(), backend, r.Method, r.URL.Path, r.Header, body)
	ap.mu.Lock()
	ap.calls = append(ap.calls, map[string]interface{}{"backend": backend, "method": r.Method, "path": r.URL.Path,
		"code": code})
	if len(ap.calls) > 1000 {
		ap.calls = ap.calls[len(ap.calls)-1000:]
	}
	ap.save()
	ap.mu.Unlock()
	w.Header().Set("Content-Type", ctype)
	w.Header().Set("Content-Length", strconv.Itoa(len(out)))
	w.WriteHeader(code)
	_, _ = w.Write(out)
}

func (ap *appliance) dispatch(ctx context.Context, backend, method, path string, header http.Header,
	body []byte) (int, string, []byte) {
	path = "/" + strings.TrimLeft(path, "/")
	ap.mu.Lock()
	ap.readControl()
	state := ap.activeSeen
	ap.mu.Unlock()
	if path == "/activestate" && (backend == "status" || backend == "appliance") {
		if method != http.MethodGet {
			return 405, textPlain, []byte("method not allowed\n")
		}
		return 200, textPlain, []byte(state)
	}
	if (path == "/v1/encryptionkeys" || path == "/v1/logconfig") && (backend == "crypto" || backend == "appliance") {
		if why := ap.checkToken(ctx, header.Get(tokenHeader)); why != "" {
			return 403, textPlain, []byte("forbidden: " + why + "\n")
		}
		if len(strings.TrimSpace(string(body))) == 0 {
			body = []byte("null")
		}
		var req interface{}
		if err := json.Unmarshal(body, &req); err != nil {
			return 400, textPlain, []byte("request body is not JSON\n")
		}
		fields, ok := req.(map[string]interface{})
		if !ok {
			return 400, textPlain, []byte("request body must be a JSON object\n")
		}
		if path == "/v1/encryptionkeys" {
			if method != http.MethodGet {
				return 405, textPlain, []byte("method not allowed\n")
			}
			passphrase, ok := fields["passphrase"].(string)
			if n := utf8.RuneCountInString(strings.TrimSpace(passphrase)); !ok || n < 14 || n > 64 {
				return 400, textPlain, []byte("passphrase length should be between 14-64 characters\n")
			}
			set := ap.installedDekSet(ctx)
			if set == nil {
				ap.mu.Lock()
				set = ap.dekSet
				ap.mu.Unlock()
			}
			pem, err := exportDekSet(set, passphrase)
			if err != nil {
				return 500, textPlain, []byte(err.Error() + "\n")
			}
			return 200, "application/x-pem-file", pem
		}
		if method != http.MethodPost {
			return 405, textPlain, []byte("method not allowed\n")
		}
		level, _ := fields["logLevel"].(string)
		stamps, isBool := fields["useTimestamps"].(bool)
		if (level != "debug" && level != "info" && level != "warn" && level != "error") || !isBool {
			return 400, textPlain, []byte("invalid log configuration\n")
		}
		ap.mu.Lock()
		ap.logConfig = map[string]interface{}{"logLevel": level, "useTimestamps": stamps}
		ap.mu.Unlock()
		return 200, textPlain, []byte(fmt.Sprintf("log configuration applied: level=%s timestamps=%t", level, stamps))
	}
	return 404, textPlain, []byte("404 page not found\n")
}

// checkToken asks the API server (TokenReview) whether the token is one it
// issued for the appliance's service account and the caller's audience.
func (ap *appliance) checkToken(ctx context.Context, token string) string {
	if token == "" {
		return "missing " + tokenHeader
	}
	review, err := ap.a.client.AuthenticationV1().TokenReviews().Create(ctx, &authenticationv1.TokenReview{
		Spec: authenticationv1.TokenReviewSpec{Token: token, Audiences: []string{tokenAudience}},
	}, metav1.CreateOptions{})
	if err != nil {
		return "token review failed: " + err.Error()
	}
	if !review.Status.Authenticated {
		// The server's words list every authenticator's complaint; a token
		// that is the server's own but for another audience is named as
		// kube-sim names it.
		if claims := unverifiedClaims(token); claims != nil {
			if valid, _ := ap.a.client.AuthenticationV1().TokenReviews().Create(ctx, &authenticationv1.TokenReview{
				Spec: authenticationv1.TokenReviewSpec{Token: token, Audiences: claims},
			}, metav1.CreateOptions{}); valid != nil && valid.Status.Authenticated {
				return "token audience does not include " + tokenAudience
			}
		}
		if review.Status.Error != "" {
			return review.Status.Error
		}
		return "token not authenticated"
	}
	audience := false
	for _, a := range review.Status.Audiences {
		audience = audience || a == tokenAudience
	}
	if !audience {
		return "token audience does not include " + tokenAudience
	}
	if review.Status.User.Username != tokenSubject {
		return fmt.Sprintf("token subject %s is not allowed", review.Status.User.Username)
	}
	return ""
}

// unverifiedClaims: the audiences a JWT claims, unchecked (only to word a
// refusal); nil when it is not a JWT.
func unverifiedClaims(token string) []string {
	parts := strings.Split(token, ".")
	if len(parts) != 3 {
		return nil
	}
	payload, err := base64.RawURLEncoding.DecodeString(parts[1])
	if err != nil {
		return nil
	}
	var claims struct {
		Aud interface{} `json:"aud"`
	}
	if json.Unmarshal(payload, &claims) != nil {
		return nil
	}
	switch aud := claims.Aud.(type) {
	case string:
		return []string{aud}
	case []interface{}:
		var out []string
		for _, a := range aud {
			if text, ok := a.(string); ok {
				out = append(out, text)
			}
		}
		return out
	}
	return nil
}

// installedDekSet: the keys an install handed to the crypto service as
// secrets labelled <prefix>/owner=crypto-svc in namespace tarnwick, in
// creation order; nil when there are none.
func (ap *appliance) installedDekSet(ctx context.Context) []byte {
	list, err := ap.a.client.CoreV1().Secrets("tarnwick").List(ctx, metav1.ListOptions{})
	if err != nil {
		return nil
	}
	type record struct {
		created string
		version int
		data    []byte
	}
	var records []record
	for _, s := range list.Items {
		owned := false
		for k, v := range s.Labels {
			owned = owned || (strings.HasSuffix(k, dekOwnerSuffix) && v == dekOwner)
		}
		if !owned {
			continue
		}
		id, err := base64.URLEncoding.DecodeString(string(s.Data["id"]))
		if err != nil {
			continue
		}
		priv, pub := s.Data["privateKey"], s.Data["publicKey"]
		if len(id) != 32 || len(priv) != 32 || len(pub) != 32 {
			continue
		}
		version, _ := strconv.Atoi(s.ResourceVersion)
		records = append(records, record{s.CreationTimestamp.UTC().Format(time.RFC3339), version,
			append(append(append([]byte{}, id...), priv...), pub...)})
	}
	if len(records) == 0 {
		return nil
	}
	sort.Slice(records, func(i, j int) bool {
		if records[i].created != records[j].created {
			return records[i].created < records[j].created
		}
		return records[i].version < records[j].version
	})
	var out []byte
	for _, r := range records {
		out = append(out, r.data...)
	}
	return out
}

// exportDekSet: the passphrase-protected PEM file of a key set (scrypt
// N=32768, r=8, p=1; AES-256-GCM; body nonce + ciphertext + tag).
func exportDekSet(set []byte, passphrase string) ([]byte, error) {
	salt, nonce := make([]byte, 16), make([]byte, 12)
	_, _ = rand.Read(salt)
	_, _ = rand.Read(nonce)
	key, err := scrypt.Key([]byte(passphrase), salt, 32768, 8, 1, 32)
	if err != nil {
		return nil, err
	}
	block, err := aes.NewCipher(key)
	if err != nil {
		return nil, err
	}
	gcm, err := cipher.NewGCM(block)
	if err != nil {
		return nil, err
	}
	body := base64.StdEncoding.EncodeToString(gcm.Seal(append([]byte{}, nonce...), nonce, set, nil))
	var lines []string
	for len(body) > 64 {
		lines, body = append(lines, body[:64]), body[64:]
	}
	lines = append(lines, body)
	return []byte(fmt.Sprintf("-----BEGIN %s-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-GCM,%s\n\n%s\n-----END %s-----\n",
		pemType, base64.StdEncoding.EncodeToString(salt), strings.Join(lines, "\n"), pemType)), nil
}
